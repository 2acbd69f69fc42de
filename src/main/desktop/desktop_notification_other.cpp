#include "main/desktop/desktop_notification.h"

#include "common/log.h"
#include "main/desktop/tray.h"

#include <QSystemTrayIcon>

namespace korvane {

// Windows and macOS show a tray icon's message as the system's own notification.
void show_desktop_notification(const QString& summary, const QString& body)
{
    if (QSystemTrayIcon* icon = tray_icon()) {
        icon->showMessage(summary, body, QSystemTrayIcon::Critical);
        return;
    }
    log_line(QStringLiteral("[Core] Nie udało się pokazać powiadomienia: brak ikony w zasobniku."));
}

// A tray icon's message has no buttons, and Qt offers nothing else here, so
// these systems show no warning that could be answered.
void show_action_notification(const QString&, const QString&, const QString&, const QString&, std::function<void()>)
{
}

void withdraw_action_notification() {}

} // namespace korvane
