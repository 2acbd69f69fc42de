#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

// The reverse-DNS id of the program's desktop entry, icon, metadata and login entry.
inline constexpr const char* APP_ID = "io.github.korvane.Korvane";

// Starting the program when the user logs in, with protection on and the
// settings of one folder. Each platform keeps the registration in its own
// place (autostart_linux.cpp, autostart_windows.cpp, autostart_macos.cpp).

// What the login start passes to the program.
QStringList login_arguments(const QString& settings_folder);

// Whether a login start is registered now.
bool login_start_registered();

// Registers (or replaces) the login start with `settings_folder`, absolute.
// The error text when it could not be written.
std::optional<QString> register_login_start(const QString& settings_folder);

// Removes the login start; nothing to do when none is registered. The error
// text when it could not be removed.
std::optional<QString> unregister_login_start();

namespace autostart_detail {

// Writes through a temporary file renamed over the old one, making the folder
// first: a login entry is never seen half written.
std::optional<QString> write_file_atomically(const QString& path, const QByteArray& bytes);

// Removes a file; a missing one is no error.
std::optional<QString> remove_file(const QString& path);

} // namespace autostart_detail

} // namespace korvane
