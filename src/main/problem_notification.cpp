/*
 * Raises a desktop notification for a protection problem unless the main window is on screen.
 */
#include "main/problem_notification.h"

#include "main/desktop_notification.h"
#include "main/globals.h"

namespace korvane {

namespace {

bool window_shown(const gui::ProximityGUI* window)
{
    // Qt still reports a minimized window as visible, hence the extra test; a null pointer counts
    // as not shown, so the notification goes out.
    return window && window->isVisible() && !window->isMinimized();
}

} // namespace

void notify_problem_if_hidden(gui::Problem problem, const QString& text)
{
    if (window_shown(app_gui.load()))
        return;
    switch (problem) {
    case gui::Problem::scan_lost:
        show_desktop_notification(QStringLiteral("Ochrona zagrożona: skanowanie Bluetooth przerwane"), text);
        break;
    case gui::Problem::lock_failed:
        // The caller's text is ignored here; the fixed body points to the log.
        show_desktop_notification(QStringLiteral("Blokada nie powiodła się"),
                                  QStringLiteral("Komputer nie został zablokowany. Przyczyna jest w dzienniku programu."));
        break;
    case gui::Problem::start_failed:
        show_desktop_notification(QStringLiteral("Nie udało się uruchomić ochrony"), text);
        break;
    }
}

} // namespace korvane
