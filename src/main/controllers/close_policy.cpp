/*
 * Sets what the main window's hide callback does: hide to the tray, or a fallback that minimizes
 * an active window and otherwise requests exit. Without a window, neither function does anything.
 */
#include "main/controllers/close_policy.h"

#include "gui/proximity_gui.h"
#include "main/desktop/tray.h"
#include "main/program_exit.h"
#include "main/runtime/globals.h"

namespace korvane {

namespace {

void close_without_tray()
{
    auto* window = app_gui.load();
    if (!window)
        return;
    if (window->is_active) {
        window->showMinimized();
        return;
    }
    request_exit();
}

} // namespace

void choose_close_policy(bool tray_available)
{
    if (auto* window = app_gui.load())
        window->on_hide_callback = tray_available ? hide_window_to_tray : close_without_tray;
}

} // namespace korvane
