#include "ble_scanner/ble_platform.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QVariantMap>

#include <algorithm>
#include <utility>

namespace korvane {

// BlueZ reports every RSSI change of every device to a continuous agent; the
// session itself folds the deviceDiscovered/deviceUpdated pair each change raises
// into one report and drops the RSSI-0 devices BlueZ replays from its cache.
// An adapter switched off under a running scan is seen only through its
// Powered property, which watch_adapter_power follows.
void prepare_ble_platform()
{
}

namespace {

const QString bluez_service = QStringLiteral("org.bluez");
const QString adapter_interface = QStringLiteral("org.bluez.Adapter1");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");

// bluetoothd restarts on package upgrades, crashes and some resumes. Qt's agent
// does not notice: it goes on looking active with nothing behind it, and never
// talks to the new bluetoothd. This watch tells the session when the owner of
// org.bluez goes, and when the new one, or an adapter of it, is ready, which
// comes a little after the name on a real start.
class BluezWatch : public QObject {
    Q_OBJECT
public:
    BluezWatch(QObject* parent, BleServiceEvents events)
        : QObject(parent)
        , _events(std::move(events))
        , _owner(bluez_service, QDBusConnection::systemBus(), QDBusServiceWatcher::WatchForOwnerChange, this)
    {
        connect(&_owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString& old_owner, const QString& new_owner) {
                    if (!old_owner.isEmpty())
                        _events.gone(QStringLiteral("usługa BlueZ nie działa"));
                    if (!new_owner.isEmpty())
                        _events.ready();
                });
        auto bus = QDBusConnection::systemBus();
        bus.connect(bluez_service, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                    QStringLiteral("InterfacesAdded"), this, SLOT(on_interfaces_added(QDBusMessage)));
        // Filtered by the bus to the adapters' own properties: devices change theirs with every advertisement.
        bus.connect(bluez_service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), {adapter_interface}, QString(), this,
                    SLOT(on_adapter_changed(QDBusMessage)));
    }

private slots:
    void on_interfaces_added(const QDBusMessage& message)
    {
        const auto interfaces = qdbus_cast<QMap<QString, QVariantMap>>(message.arguments().value(1));
        if (interfaces.contains(adapter_interface))
            _events.ready();
    }

    // bluetoothd powers an adapter on after it has announced it.
    void on_adapter_changed(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.value(0).toString() != adapter_interface)
            return;
        if (qdbus_cast<QVariantMap>(arguments.value(1)).value(QStringLiteral("Powered")).toBool())
            _events.ready();
    }

private:
    const BleServiceEvents _events;
    QDBusServiceWatcher _owner;
};

// The adapter Qt's agent scans on: the first one BlueZ lists with an address,
// in the order of their paths.
QString default_adapter_path()
{
    const QDBusMessage reply = QDBusConnection::systemBus().call(
        QDBusMessage::createMethodCall(bluez_service, QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                       QStringLiteral("GetManagedObjects")));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    const auto objects = reply.arguments().value(0).value<QDBusArgument>();
    QStringList adapters;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path >> interfaces;
        objects.endMapEntry();
        const auto adapter = interfaces.constFind(adapter_interface);
        if (adapter != interfaces.constEnd() && !adapter->value(QStringLiteral("Address")).toString().isEmpty())
            adapters << path.path();
    }
    objects.endMap();
    std::sort(adapters.begin(), adapters.end());
    return adapters.value(0);
}

// One match on the adapter's own PropertiesChanged, filtered by the bus: a
// QBluetoothLocalDevice would also watch every device's properties, which
// change with every advertisement, and have each of them matched and read.
class AdapterPowerWatch : public QObject {
    Q_OBJECT
public:
    AdapterPowerWatch(QObject* parent, std::function<void()> switched_off)
        : QObject(parent)
        , _switched_off(std::move(switched_off))
        , _adapter(default_adapter_path())
    {
        if (!_adapter.isEmpty())
            QDBusConnection::systemBus().connect(bluez_service, _adapter, properties_interface,
                                                 QStringLiteral("PropertiesChanged"), {adapter_interface}, QString(),
                                                 this, SLOT(on_adapter_changed(QDBusMessage)));
    }
    ~AdapterPowerWatch() override
    {
        if (!_adapter.isEmpty())
            QDBusConnection::systemBus().disconnect(bluez_service, _adapter, properties_interface,
                                                    QStringLiteral("PropertiesChanged"), {adapter_interface},
                                                    QString(), this, SLOT(on_adapter_changed(QDBusMessage)));
    }

private slots:
    void on_adapter_changed(const QDBusMessage& message)
    {
        const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().value(1));
        const auto powered = changed.constFind(QStringLiteral("Powered"));
        if (powered != changed.constEnd() && !powered->toBool())
            _switched_off();
    }

private:
    const std::function<void()> _switched_off;
    const QString _adapter;
};

} // namespace

QObject* watch_ble_service(QObject* parent, BleServiceEvents events)
{
    return new BluezWatch(parent, std::move(events));
}

void watch_adapter_power(QObject* parent, std::function<void()> switched_off)
{
    new AdapterPowerWatch(parent, std::move(switched_off));
}

} // namespace korvane

#include "ble_platform_linux.moc"
