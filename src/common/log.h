#pragma once

#include "common/escaped_text.h"

#include <QString>

#include <functional>

namespace korvane {

// Writes one plain log line to standard output and flushes it, and to the
// log file while one is open. Safe from any thread. Control characters in it
// are written as escapes (\n, \r, \x1b), so the line stays one line, and so
// are bidirectional controls (\u202e), so it reads in the order it is written.
void log_line(const QString& line);

// Where log lines go instead of standard output; an empty sink restores it.
// Used by tests to read what was logged. The log file is written either way.
using LogSink = std::function<void(const QString& line)>;
void set_log_sink(LogSink sink);

// The log file a user can open: korvane.log in the per-user state folder
// ($XDG_STATE_HOME/korvane on Linux, by default ~/.local/state/korvane).
QString user_log_file();

// A file past this size is moved aside (to "<file>.1", replacing the one
// there) before the next line, so the log never takes more than two files.
constexpr qint64 LOG_FILE_LIMIT = 1024 * 1024;

// From now on log lines also go to `path`, appended: the file private to the
// user (0600), its missing folders made private too (0700). When the file
// cannot be opened, or later cannot be written, the log says so and goes on
// to standard output alone: false then. Replaces a log file open before.
bool open_log_file(const QString& path, qint64 limit = LOG_FILE_LIMIT);
// Closes the log file; standard output goes on.
void close_log_file();
// The log file being written, empty when there is none.
QString log_file_path();

} // namespace korvane
