#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace korvane {

// Opened by its bare name: the settings live in the working directory.
inline constexpr const char* CONFIG_FILE = "config.json";

// What "config.json" remembers between runs.
struct Settings {
    QString target;
    int threshold = -70;
    double timeout = 1.0;
};

// The saved record; empty when the file is missing, unreadable, not valid UTF-8
// or not valid JSON (the last three with a log line). A valid JSON text that is
// not an object counts as empty too.
QJsonObject load_config(const QString& path = QString::fromLatin1(CONFIG_FILE));

// The exact bytes "config.json" holds for `settings`: one line, ASCII only.
QByteArray serialize_settings(const Settings& settings);

// Writes the file through a temporary file renamed over the old one, so an
// interrupted write never leaves a broken file behind. Returns the error text
// when the file could not be written.
std::optional<QString> save_config(const Settings& settings,
                                   const QString& path = QString::fromLatin1(CONFIG_FILE));

} // namespace korvane
