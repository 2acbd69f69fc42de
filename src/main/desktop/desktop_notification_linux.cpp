#include "main/desktop/desktop_notification.h"

#include "common/log.h"
#include "gui/resources.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QFile>
#include <QObject>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace korvane {

namespace {

const QString APP_NAME = QStringLiteral("Pellorin");
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");
// The key a server sends when the notification itself is clicked.
const QString DEFAULT_ACTION = QStringLiteral("default");
// Critical: the notification stays until the user has seen it.
constexpr uchar URGENCY_CRITICAL = 2;
constexpr int SERVER_DEFAULT_TIMEOUT = -1;

QString notification_icon()
{
    const QString path = gui::resource_path(QStringLiteral("logo.png"));
    return QFile::exists(path) ? path : QString();
}

QDBusMessage notifications_call(const QString& method)
{
    return QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, method);
}

// The one action notification, on the GUI thread. A server answers Notify
// with the id later: a withdrawal or a newer notification that comes first
// closes it as soon as its id is known.
class ActionNotifier : public QObject {
    Q_OBJECT

public:
    ActionNotifier()
        : QObject(QCoreApplication::instance())
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("ActionInvoked"), this,
                    SLOT(on_action_invoked(uint, QString)));
        bus.connect(SERVICE, PATH, INTERFACE, QStringLiteral("NotificationClosed"), this,
                    SLOT(on_closed(uint, uint)));
    }

    void show(const QString& summary, const QString& body, const QString& action_key, const QString& action_label,
              std::function<void()> invoked)
    {
        withdraw();
        const quint64 generation = _generation;
        _action_key = action_key;
        _invoked = std::move(invoked);
        // Asked each time: the desktop's server may have changed since the last warning.
        // Without a server or its buttons there is no warning, and no log line
        // either: the lock's own lines stay as they are.
        call(notifications_call(QStringLiteral("GetCapabilities")), [=, this](const QDBusMessage& reply) {
            if (generation != _generation || reply.type() == QDBusMessage::ErrorMessage
                || !reply.arguments().value(0).toStringList().contains(QStringLiteral("actions")))
                return;
            notify(generation, summary, body, action_label);
        });
    }

    void withdraw()
    {
        ++_generation;
        _invoked = nullptr;
        if (const auto shown = std::exchange(_shown_id, std::nullopt))
            close(*shown);
    }

private slots:
    void on_action_invoked(uint id, const QString& key)
    {
        if (id != _shown_id || (key != _action_key && key != DEFAULT_ACTION))
            return;
        auto invoked = std::move(_invoked);
        _invoked = nullptr;
        // Answered: servers that keep a notification after its action are told to drop it.
        withdraw();
        if (invoked)
            invoked();
    }

    void on_closed(uint id, uint)
    {
        if (id == _shown_id)
            _shown_id.reset();
    }

private:
    void notify(quint64 generation, const QString& summary, const QString& body, const QString& action_label)
    {
        QDBusMessage message = notifications_call(QStringLiteral("Notify"));
        const QStringList actions{_action_key, action_label, DEFAULT_ACTION, action_label};
        message << APP_NAME << uint(0) << notification_icon() << summary << body.toHtmlEscaped() << actions
                << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(URGENCY_CRITICAL)}}
                << SERVER_DEFAULT_TIMEOUT;
        call(message, [=, this](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                log_line(QStringLiteral("[Core] Nie udało się pokazać powiadomienia: ") + reply.errorMessage());
                return;
            }
            const uint id = reply.arguments().value(0).toUInt();
            if (generation != _generation)
                close(id);
            else
                _shown_id = id;
        });
    }

    void close(uint id)
    {
        call(notifications_call(QStringLiteral("CloseNotification")) << id, [](const QDBusMessage&) {
            // A notification the server has dropped already answers with an error; nothing is left to close.
        });
    }

    // The GUI thread never waits for the notification server.
    template <typename Answer>
    void call(const QDBusMessage& message, Answer answer)
    {
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [answer = std::move(answer)](QDBusPendingCallWatcher* finished) {
                    answer(finished->reply());
                    finished->deleteLater();
                });
    }

    quint64 _generation = 0;
    std::optional<uint> _shown_id;
    QString _action_key;
    std::function<void()> _invoked;
};

ActionNotifier& action_notifier()
{
    // Parented to the application, so it goes with it.
    static auto* notifier = new ActionNotifier;
    return *notifier;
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

void show_action_notification(const QString& summary, const QString& body, const QString& action_key,
                              const QString& action_label, std::function<void()> invoked)
{
    action_notifier().show(summary, body, action_key, action_label, std::move(invoked));
}

void withdraw_action_notification()
{
    action_notifier().withdraw();
}

} // namespace korvane

#include "desktop_notification_linux.moc"
