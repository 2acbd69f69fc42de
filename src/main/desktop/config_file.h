#pragma once

#include "common/settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

// Opened by its bare name: by default the settings live in the working directory.
inline constexpr const char* CONFIG_FILE = "config.json";

// The folder whose "config.json" is read and written. Empty (the default) means
// the working directory, where the file is opened by its bare name. Set once at
// start-up, before any thread is made.
void set_settings_folder(const QString& folder);
QString settings_folder();
// "config.json" in the settings folder.
QString config_path();
// The settings folder as an absolute path: the working directory's when none is set.
QString absolute_settings_folder();

// A settings file longer than this is not read: it is none the program wrote.
inline constexpr qint64 CONFIG_MAX_BYTES = 1024 * 1024;

// What the reader made of a settings file.
struct SettingsRead {
    // Within its ranges; the defaults wherever the file gave nothing usable.
    Settings settings;
    // The file's keys whose values were not taken: of the wrong type, not a
    // finite number, naming no radio, or keys the program does not know.
    // A value clamped into its range was taken.
    QStringList ignored;
};

// The saved settings; the defaults when the file is missing, unreadable, not
// a regular file, longer than CONFIG_MAX_BYTES, not valid UTF-8 or not valid
// JSON (all but the first with a log line). A valid JSON text that is not an
// object gives the defaults too. A threshold is truncated toward zero and
// clamped, a timeout clamped; any positive "idle_seconds" chooses the idle
// option. An "address" that names no radio is logged as a read error and
// left out, the other keys kept; a valid one is given in radio_text's form.
SettingsRead load_config(const QString& path = config_path());

// The exact bytes "config.json" holds for `settings`: one line, ASCII only.
QByteArray serialize_settings(const Settings& settings);

// Writes the file through a temporary file renamed over the old one, so an
// interrupted write never leaves a broken file behind; in a folder that
// refuses the temporary file, a regular file is rewritten in place; a missing
// folder is made first. Returns what failed, with the path and the reason,
// when the file could not be written.
std::optional<QString> save_config(const Settings& settings, const QString& path = config_path());

} // namespace korvane
