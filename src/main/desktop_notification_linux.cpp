#include "main/desktop_notification.h"

#include "common/log.h"
#include "gui/resources.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QVariantMap>

namespace korvane {

namespace {

const QString APP_NAME = QStringLiteral("Pellorin");
// Critical: the notification stays until the user has seen it.
constexpr uchar URGENCY_CRITICAL = 2;
constexpr int SERVER_DEFAULT_TIMEOUT = -1;

QString notification_icon()
{
    const QString path = gui::resource_path(QStringLiteral("logo.png"));
    return QFile::exists(path) ? path : QString();
}

} // namespace

void show_desktop_notification(const QString& summary, const QString& body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Servers that offer body markup would read a '<' or '&' in an error text as markup.
    call << APP_NAME << uint(0) << notification_icon() << summary << body.toHtmlEscaped() << QStringList()
         << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(URGENCY_CRITICAL)}}
         << SERVER_DEFAULT_TIMEOUT;
    // The GUI thread never waits for the notification server.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<uint> reply = *finished;
        if (reply.isError())
            log_line(QStringLiteral("[Core] Nie udało się pokazać powiadomienia: ") + reply.error().message());
        finished->deleteLater();
    });
}

} // namespace korvane
