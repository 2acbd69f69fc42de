#include "ble_scanner/ble_platform.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace korvane {

// BlueZ reports every RSSI change of every device to a continuous agent; the
// session itself folds the deviceDiscovered/deviceUpdated pair each change raises
// into one report and drops the RSSI-0 devices BlueZ replays from its cache.
// Qt's agent asks BlueZ to discover and ignores the answer, so a refusal looks
// like a running scan; the discovery hold below asks BlueZ itself first, and Qt
// then joins the discovery it finds running instead of asking again.
void prepare_ble_platform()
{
}

namespace {

const QString BLUEZ_SERVICE = QStringLiteral("org.bluez");
const QString ADAPTER_INTERFACE = QStringLiteral("org.bluez.Adapter1");
const QString DEVICE_INTERFACE = QStringLiteral("org.bluez.Device1");
const QString PROPERTIES_INTERFACE = QStringLiteral("org.freedesktop.DBus.Properties");
const QString OBJECT_MANAGER_INTERFACE = QStringLiteral("org.freedesktop.DBus.ObjectManager");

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
        , _owner(BLUEZ_SERVICE, QDBusConnection::systemBus(), QDBusServiceWatcher::WatchForOwnerChange, this)
    {
        connect(&_owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString& old_owner, const QString& new_owner) {
                    if (!old_owner.isEmpty())
                        _events.gone({BleCause::service_gone, QString()});
                    if (!new_owner.isEmpty())
                        _events.ready();
                });
        auto bus = QDBusConnection::systemBus();
        bus.connect(BLUEZ_SERVICE, QStringLiteral("/"), OBJECT_MANAGER_INTERFACE, QStringLiteral("InterfacesAdded"),
                    this, SLOT(on_interfaces_added(QDBusMessage)));
        // Filtered by the bus to the adapters' own properties: devices change theirs with every advertisement.
        bus.connect(BLUEZ_SERVICE, QString(), PROPERTIES_INTERFACE, QStringLiteral("PropertiesChanged"),
                    {ADAPTER_INTERFACE}, QString(), this, SLOT(on_adapter_changed(QDBusMessage)));
    }

private slots:
    void on_interfaces_added(const QDBusMessage& message)
    {
        const auto interfaces = qdbus_cast<QMap<QString, QVariantMap>>(message.arguments().value(1));
        if (interfaces.contains(ADAPTER_INTERFACE))
            _events.ready();
    }

    // bluetoothd powers an adapter on after it has announced it.
    void on_adapter_changed(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.value(0).toString() != ADAPTER_INTERFACE)
            return;
        if (qdbus_cast<QVariantMap>(arguments.value(1)).value(QStringLiteral("Powered")).toBool())
            _events.ready();
    }

private:
    const BleServiceEvents _events;
    QDBusServiceWatcher _owner;
};

// The adapter Qt's agent scans on: the first one BlueZ lists with an address,
// in the order of their paths; or why there is none to scan on.
struct AdapterLookup {
    QString path;
    bool powered = false;
    std::optional<BleFailure> failure;
};

// Every object BlueZ exports, with its interfaces' properties, by path; or the
// failed call's error reply.
using BluezObjects = QList<std::pair<QString, QMap<QString, QVariantMap>>>;
std::variant<BluezObjects, QDBusMessage> bluez_objects()
{
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        BLUEZ_SERVICE, QStringLiteral("/"), OBJECT_MANAGER_INTERFACE, QStringLiteral("GetManagedObjects")));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return reply;
    const auto objects = reply.arguments().value(0).value<QDBusArgument>();
    BluezObjects all;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path >> interfaces;
        objects.endMapEntry();
        all.append({path.path(), interfaces});
    }
    objects.endMap();
    return all;
}

AdapterLookup find_default_adapter()
{
    const auto objects = bluez_objects();
    if (const auto* failed = std::get_if<QDBusMessage>(&objects))
        return {{}, false, ble_failure_from_dbus(failed->errorName(), failed->errorMessage())};
    QList<std::pair<QString, bool>> adapters;
    for (const auto& [path, interfaces] : std::get<BluezObjects>(objects)) {
        const auto adapter = interfaces.constFind(ADAPTER_INTERFACE);
        if (adapter != interfaces.constEnd() && !adapter->value(QStringLiteral("Address")).toString().isEmpty())
            adapters.append({path, adapter->value(QStringLiteral("Powered")).toBool()});
    }
    if (adapters.isEmpty())
        return {{}, false, BleFailure{BleCause::no_adapter, QString()}};
    std::sort(adapters.begin(), adapters.end());
    return {adapters.constFirst().first, adapters.constFirst().second, std::nullopt};
}

// How long BlueZ may take to show Discovering after accepting StartDiscovery.
constexpr std::chrono::milliseconds DISCOVERING_BOUND{2000};

// One StartDiscovery of this process's, held until released: counts as
// running only once BlueZ accepted it and the adapter's Discovering is true,
// and is lost when the adapter goes off or away, or Discovering turns false.
// BlueZ keeps one discovery session per D-Bus client, so the agent, which
// shares the connection, joins this one.
class BluezDiscoveryHold : public DiscoveryHold {
    Q_OBJECT
public:
    BluezDiscoveryHold(QObject* parent, DiscoveryHoldEvents events)
        : DiscoveryHold(parent)
        , _events(std::move(events))
    {
        _discovering_wait.setSingleShot(true);
        _discovering_wait.setInterval(DISCOVERING_BOUND);
        _discovering_wait.callOnTimeout(this, [this] {
            fail({BleCause::refused, QString()});
        });
        QMetaObject::invokeMethod(this, &BluezDiscoveryHold::ask, Qt::QueuedConnection);
    }
    ~BluezDiscoveryHold() override { release(); }

    void release() override
    {
        if (_released)
            return;
        _released = true;
        _discovering_wait.stop();
        if (_adapter.isEmpty())
            return;
        auto bus = QDBusConnection::systemBus();
        bus.disconnect(BLUEZ_SERVICE, _adapter, PROPERTIES_INTERFACE, QStringLiteral("PropertiesChanged"),
                       {ADAPTER_INTERFACE}, QString(), this, SLOT(on_adapter_changed(QDBusMessage)));
        bus.disconnect(BLUEZ_SERVICE, QStringLiteral("/"), OBJECT_MANAGER_INTERFACE,
                       QStringLiteral("InterfacesRemoved"), this, SLOT(on_interfaces_removed(QDBusMessage)));
        // Sent before anything asked after it: the next hold's StartDiscovery
        // must not find this session still there.
        if (_session)
            bus.asyncCall(QDBusMessage::createMethodCall(BLUEZ_SERVICE, _adapter, ADAPTER_INTERFACE,
                                                         QStringLiteral("StopDiscovery")));
    }

private slots:
    void on_adapter_changed(const QDBusMessage& message)
    {
        if (_released)
            return;
        const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().value(1));
        const auto powered = changed.constFind(QStringLiteral("Powered"));
        if (powered != changed.constEnd() && !powered->toBool()) {
            fail({BleCause::adapter_off, QString()});
            return;
        }
        const auto discovering = changed.constFind(QStringLiteral("Discovering"));
        if (discovering == changed.constEnd())
            return;
        _discovering = discovering->toBool();
        if (_discovering && _session && !_answered)
            answer(std::nullopt);
        else if (!_discovering && _answered)
            fail({BleCause::refused, QString()});
    }

    void on_interfaces_removed(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (!_released && arguments.value(0).value<QDBusObjectPath>().path() == _adapter
            && arguments.value(1).toStringList().contains(ADAPTER_INTERFACE))
            fail({BleCause::no_adapter, QString()});
    }

private:
    void ask()
    {
        if (_released)
            return;
        const AdapterLookup found = find_default_adapter();
        if (found.failure) {
            fail(*found.failure);
            return;
        }
        if (!found.powered) {
            fail({BleCause::adapter_off, QString()});
            return;
        }
        _adapter = found.path;
        // Watched before asking, so no change between the answer and the watch is missed.
        auto bus = QDBusConnection::systemBus();
        bus.connect(BLUEZ_SERVICE, _adapter, PROPERTIES_INTERFACE, QStringLiteral("PropertiesChanged"),
                    {ADAPTER_INTERFACE}, QString(), this, SLOT(on_adapter_changed(QDBusMessage)));
        bus.connect(BLUEZ_SERVICE, QStringLiteral("/"), OBJECT_MANAGER_INTERFACE, QStringLiteral("InterfacesRemoved"),
                    this, SLOT(on_interfaces_removed(QDBusMessage)));
        // The filter Qt's agent sets for a low-energy scan, before the start as
        // it would: BlueZ then reports every advertisement, duplicates included.
        // Its answer does not matter (an old BlueZ lacks the method); the start's does.
        auto filter = QDBusMessage::createMethodCall(BLUEZ_SERVICE, _adapter, ADAPTER_INTERFACE,
                                                     QStringLiteral("SetDiscoveryFilter"));
        filter.setArguments({QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")}}});
        bus.asyncCall(filter);
        auto* started = new QDBusPendingCallWatcher(
            bus.asyncCall(QDBusMessage::createMethodCall(BLUEZ_SERVICE, _adapter, ADAPTER_INTERFACE,
                                                         QStringLiteral("StartDiscovery"))),
            this);
        connect(started, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            if (_released)
                return;
            const QDBusMessage reply = call->reply();
            if (reply.type() != QDBusMessage::ReplyMessage) {
                fail(ble_failure_from_dbus(reply.errorName(), reply.errorMessage()));
                return;
            }
            _session = true;
            if (_discovering)
                answer(std::nullopt);
            else
                read_discovering();
        });
    }

    // Another program's discovery already running announces no change.
    void read_discovering()
    {
        _discovering_wait.start();
        auto get = QDBusMessage::createMethodCall(BLUEZ_SERVICE, _adapter, PROPERTIES_INTERFACE, QStringLiteral("Get"));
        get.setArguments({ADAPTER_INTERFACE, QStringLiteral("Discovering")});
        auto* read = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get), this);
        connect(read, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            if (_released || _answered || reply.type() != QDBusMessage::ReplyMessage)
                return;
            if (reply.arguments().value(0).value<QDBusVariant>().variant().toBool())
                answer(std::nullopt);
        });
    }

    void answer(const std::optional<BleFailure>& failure)
    {
        _answered = true;
        _discovering_wait.stop();
        _events.answered(failure);
    }

    // Before the answer the failure is the answer; after it, the run is lost. Told once.
    void fail(const BleFailure& failure)
    {
        if (_released || _failed)
            return;
        _failed = true;
        if (!_answered) {
            answer(failure);
            return;
        }
        _events.lost(failure);
    }

    const DiscoveryHoldEvents _events;
    QString _adapter;
    QTimer _discovering_wait;
    bool _session = false;
    bool _discovering = false;
    bool _answered = false;
    bool _failed = false;
    bool _released = false;
};

} // namespace

QObject* watch_ble_service(QObject* parent, BleServiceEvents events)
{
    return new BluezWatch(parent, std::move(events));
}

DiscoveryHold* hold_discovery(QObject* parent, DiscoveryHoldEvents events)
{
    return new BluezDiscoveryHold(parent, std::move(events));
}

BleFailure explain_agent_error(int error, const QString& error_string)
{
    const AdapterLookup found = find_default_adapter();
    if (found.failure)
        return *found.failure;
    if (!found.powered)
        return {BleCause::adapter_off, error_string};
    return ble_failure_from_agent(error, error_string);
}

// BlueZ resolves a paired device's rotating private addresses to the identity
// address it learned at pairing, so its Device1 object, the address Qt reports,
// keeps the Paired flag, and its Alias, the name Qt reports, the name learned
// then.
QList<BleRadio> paired_radios(const QList<BleRadio>& radios)
{
    QList<BleRadio> paired;
    const auto objects = bluez_objects();
    const auto* all = std::get_if<BluezObjects>(&objects);
    if (!all)
        return paired;
    for (const auto& [path, interfaces] : *all) {
        const auto device = interfaces.constFind(DEVICE_INTERFACE);
        if (device == interfaces.constEnd() || !device->value(QStringLiteral("Paired")).toBool())
            continue;
        const BleRadio radio{QBluetoothAddress(device->value(QStringLiteral("Address")).toString()), {}};
        if (!radio.address.isNull() && radios.contains(radio))
            paired.append(radio);
    }
    return paired;
}

} // namespace korvane

#include "ble_platform_linux.moc"
