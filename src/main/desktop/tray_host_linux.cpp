#include "main/desktop/tray_host.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QObject>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvane {

namespace {

const QString STATUS_NOTIFIER_WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString STATUS_NOTIFIER_WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");

// The two kinds of tray host: an XEmbed tray, a panel that owns the X
// selection _NET_SYSTEM_TRAY_S<screen>, and a StatusNotifierItem host that
// has registered with the watcher on the session bus.
class TrayHostWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    TrayHostWatch(QObject* owner, std::function<void()> changed) : QObject(owner), _changed(std::move(changed))
    {
        // The offscreen platform offers the interface without a connection.
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 && x11->connection()) {
            _manager_atom = intern_atom(x11->connection(), "MANAGER");
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        auto* watcher = new QDBusServiceWatcher(STATUS_NOTIFIER_WATCHER, bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostWatch::on_tray_host_changed);
        // A watcher hosts nothing until a host has registered with it.
        for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            bus.connect(STATUS_NOTIFIER_WATCHER, STATUS_NOTIFIER_WATCHER_PATH, STATUS_NOTIFIER_WATCHER,
                        QLatin1String(signal), this, SLOT(on_tray_host_changed()));
    }

    // A new XEmbed tray announces itself with a MANAGER message to the root
    // window, and a tray that ends destroys its window. Qt's xcb plugin, which
    // tracks the tray, sees the event after this filter, so the change is
    // looked at once it has.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<xcb_generic_event_t*>(message);
        const auto kind = event->response_type & ~0x80;
        const bool manager = kind == XCB_CLIENT_MESSAGE && _manager_atom != XCB_ATOM_NONE
                             && reinterpret_cast<const xcb_client_message_event_t*>(event)->type == _manager_atom;
        if (manager || kind == XCB_DESTROY_NOTIFY)
            QMetaObject::invokeMethod(this, &TrayHostWatch::on_tray_host_changed, Qt::QueuedConnection);
        return false;
    }

private slots:
    void on_tray_host_changed() { _changed(); }

private:
    static xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name)
    {
        const auto cookie = xcb_intern_atom(connection, false, static_cast<uint16_t>(std::strlen(name)), name);
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::function<void()> _changed;
    xcb_atom_t _manager_atom = xcb_atom_t(XCB_ATOM_NONE);
};

} // namespace

void watch_tray_hosts(QObject* owner, std::function<void()> changed)
{
    new TrayHostWatch(owner, std::move(changed));
}

} // namespace korvane

#include "tray_host_linux.moc"
