#pragma once

#include <QString>

#include <optional>

namespace korvane {

// GUI thread. Starts protection exactly as the window's toggle does (the
// settings are saved, window and tray show it) when the window is inactive and
// names a device; otherwise nothing. For --protect and for a later start's
// request; without a Bluetooth adapter yet, protection waits for one.
void start_saved_protection();

// The window's login checkbox: registers the login start with the settings
// folder in use now, or removes it. The failure's text, also logged.
std::optional<QString> on_login_start_toggled(bool enabled);

} // namespace korvane
