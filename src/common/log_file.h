#pragma once

// The log file's platform side, for log.cpp alone.

#include <QString>

#include <cstdio>
#include <optional>

namespace korvane::log_file {

struct Opened {
    std::FILE* stream = nullptr;
    // What the file held already.
    qint64 size = 0;
};

// `path` opened to append, created private to the user; an existing file is
// made private as well, since the log names the user's devices. Only a
// regular file is taken. The error's text when it cannot be opened.
std::optional<Opened> open_private(const QString& path, QString& error);

// Moves `from` to `to`, replacing what is there; the error's text when it cannot.
std::optional<QString> replace(const QString& from, const QString& to);

// The per-user folder for files the program keeps between runs that are
// neither settings nor data: the log.
QString user_state_folder();

} // namespace korvane::log_file
