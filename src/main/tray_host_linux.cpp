#include "main/tray_host.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

#include <xcb/xcb.h>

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
        QCoreApplication::instance()->installNativeEventFilter(this);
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

    ~TrayHostWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // A new XEmbed tray announces itself with a MANAGER message to the root
    // window, and a tray that ends destroys its window. Qt's xcb plugin, which
    // tracks the tray, sees the event after this filter, so the change is
    // looked at once it has.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto kind = static_cast<xcb_generic_event_t*>(message)->response_type & ~0x80;
        if (kind == XCB_CLIENT_MESSAGE || kind == XCB_DESTROY_NOTIFY)
            QMetaObject::invokeMethod(this, &TrayHostWatch::on_tray_host_changed, Qt::QueuedConnection);
        return false;
    }

private slots:
    void on_tray_host_changed() { _changed(); }

private:
    std::function<void()> _changed;
};

} // namespace

void watch_tray_hosts(QObject* owner, std::function<void()> changed)
{
    new TrayHostWatch(owner, std::move(changed));
}

} // namespace korvane

#include "tray_host_linux.moc"
