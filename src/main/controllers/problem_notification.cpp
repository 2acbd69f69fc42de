/*
 * Turns a problem into a desktop notification unless the main window is on screen. The window's
 * state is checked first, then the kind of problem picks the title and body. The caller's text is
 * the body except for a failed lock, whose body points to the log.
 */
#include "main/controllers/problem_notification.h"

#include "common/log.h"
#include "main/desktop/desktop_notification.h"
#include "main/runtime/globals.h"

#include <QDir>

namespace korvane {

namespace {

bool window_shown(const gui::ProximityGUI* window)
{
    // Qt still reports a minimized window as visible, hence the second test. A null window counts
    // as not shown, so the notification still goes out.
    return window && window->isVisible() && !window->isMinimized();
}

// The reason is in the log: the notification says where to read it.
QString lock_failed_text()
{
    const QString file = log_file_path();
    if (file.isEmpty())
        return QStringLiteral("Komputer nie został zablokowany. Przyczyna jest w dzienniku programu.");
    return QStringLiteral("Komputer nie został zablokowany. Przyczyna jest w dzienniku programu: %1")
        .arg(QDir::toNativeSeparators(file));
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
        show_desktop_notification(QStringLiteral("Blokada nie powiodła się"), lock_failed_text());
        break;
    case gui::Problem::start_failed:
        show_desktop_notification(QStringLiteral("Nie udało się uruchomić ochrony"), text);
        break;
    }
}

} // namespace korvane
