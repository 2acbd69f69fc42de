#pragma once

#include "gui/proximity_gui.h"

#include <QIcon>
#include <QImage>

#include <chrono>
#include <functional>

class QSystemTrayIcon;

namespace korvane {

// The running tray icon; null before setup_tray(), while no tray hosts it,
// and from the exit on.
QSystemTrayIcon* tray_icon();

// "logo.png" from the resource folder, else a blue disc on black.
QImage create_tray_image();

// The tray's picture of a state at the size of `logo`: the picture as it is
// while inactive, with a badge over its lower right corner otherwise: green
// with a tick while protecting, grey with a pause sign while paused, red
// with "!" for a problem.
QImage tray_state_image(const QImage& logo, gui::ProtectionState::Look look);

// The icon of a state: the picture drawn anew for each size a tray asks for.
QIcon tray_state_icon(const QImage& logo, gui::ProtectionState::Look look);

// The icon's hover text: the tray's name, then the state's line.
QString tray_tool_tip(const gui::ProtectionState& state);

// The icon with its menu, not yet shown; it shows the main window's state
// from then on. Owned by the application; the menu
// goes with the icon.
QSystemTrayIcon* make_tray_icon();

// Told whether a tray shows the icon: at once by setup_tray(), then each time
// a tray comes or goes.
using TrayPresence = std::function<void(bool available)>;

// Makes the tray icon, which tray_icon() gives while a tray hosts it; without
// a tray it logs the failure. `on_presence` hears at once what there is: what the
// window's close button does follows from it. The icon is shown, and the tray
// hosts watched, once the main window's first frame is drawn (within 1 s). A
// tray that comes later gets the icon, and one that goes takes it along
// (on_tray_host_changed).
void setup_tray(TrayPresence on_presence);

// The desktop's tray came (`available`) or went: the icon follows it, the
// change is logged and told to setup_tray()'s `on_presence`, and a window
// hidden to the tray that went is put back in reach, minimized.
void on_tray_host_changed(bool available);

// The window's close button while the tray icon runs.
void hide_window_to_tray();

// The menu's actions. They run on the GUI thread but reach the window only
// through gui_queue, like the loop thread's messages.
void on_tray_show();
void on_tray_stop();
// Locks at once on the loop thread, with its own reason in the log; the
// outcome shows as every lock's does.
void on_tray_lock_now();
// Pauses protection for `length` (the window does it).
void on_tray_pause(std::chrono::milliseconds length);
// Ends a pause at once (the window does it).
void on_tray_resume();
void on_tray_chart();
// Opens the log file with the desktop's handler for it.
void on_tray_show_log();
// The About window (the window's GUI thread opens it).
void on_tray_about();

// The exit's first step: the icon is hidden and goes, and nothing follows
// the tray from then on.
void retire_tray_icon();

} // namespace korvane
