/*
 * Plays BlueZ for the Bluetooth tests through a python-dbusmock template on a private system bus.
 * Callers name an adapter and a device address, which the path helpers turn into D-Bus object
 * paths. Adding, pairing and removing go to the template's root object, while property changes and
 * the behaviour of StartDiscovery are set on the adapter or device object itself. So start() comes
 * first, then the adapter, then its devices. A failed call comes back as text, and an out
 * parameter is written only on success.
 */
#include "support/mock_bluez.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

namespace korvane::test {

namespace {

const QString bluez_service = QStringLiteral("org.bluez");
const QString bluez_root = QStringLiteral("/org/bluez");
const QString mock_interface = QStringLiteral("org.bluez.Mock");
const QString adapter_interface = QStringLiteral("org.bluez.Adapter1");
const QString device_interface = QStringLiteral("org.bluez.Device1");

QString adapter_path(const QString& adapter)
{
    return bluez_root + u'/' + adapter;
}

// The path must match the one the mock registers for the device: "hci0" with "aa:bb:cc:dd:ee:01"
// gives /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01. Only the address is upper-cased, and it is copied
// first because replace() works in place.
QString device_path(const QString& adapter, const QString& address)
{
    return adapter_path(adapter) + QStringLiteral("/dev_") + QString(address).replace(u':', u'_').toUpper();
}

} // namespace

MockBluez::MockBluez()
    : _bus(PrivateBus::Role::System)
{
}

std::optional<QString> MockBluez::start()
{
    // The template needs a running bus to claim its name on.
    if (auto error = _bus.start())
        return error;
    return start_service();
}

void MockBluez::stop_service()
{
    _bus.stop_template(bluez_service);
}

// Kept apart from start() so that BlueZ can return after stop_service() without starting the bus
// again.
std::optional<QString> MockBluez::start_service()
{
    return _bus.start_template(QStringLiteral("bluez5"), bluez_service);
}

std::optional<QString> MockBluez::add_adapter(const QString& adapter)
{
    return _bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("AddAdapter"),
                     {adapter, QStringLiteral("korvane-test")});
}

std::optional<QString> MockBluez::remove_adapter(const QString& adapter)
{
    return _bus.call(bluez_service, bluez_root, mock_interface,
                     QStringLiteral("RemoveAdapterWithDevices"), {adapter});
}

std::optional<QString> MockBluez::set_powered(const QString& adapter, bool powered)
{
    return update_properties(adapter_path(adapter), adapter_interface,
                             {{QStringLiteral("Powered"), powered}});
}

std::optional<QString> MockBluez::add_device(const QString& adapter, const QString& address,
                                             const QString& alias)
{
    return _bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("AddDevice"),
                     {adapter, address, alias});
}

std::optional<QString> MockBluez::pair_device(const QString& adapter, const QString& address,
                                              const QString& known_name)
{
    // A phone's class of device.
    constexpr int phone_class = 0x5a020c;
    if (auto error = _bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("PairDevice"),
                               {adapter, address, phone_class}))
        return error;
    // An empty name leaves Name and Alias as they were. Otherwise both are set, since the mock
    // changes only the properties it is given.
    if (known_name.isEmpty())
        return std::nullopt;
    return update_properties(device_path(adapter, address), device_interface,
                             {{QStringLiteral("Name"), known_name}, {QStringLiteral("Alias"), known_name}});
}

std::optional<QString> MockBluez::set_rssi(const QString& adapter, const QString& address, qint16 rssi)
{
    // fromValue keeps the 16-bit type, which goes out as D-Bus type n, the one BlueZ uses for
    // RSSI. A plain int would be sent as type i.
    return update_properties(device_path(adapter, address), device_interface,
                             {{QStringLiteral("RSSI"), QVariant::fromValue(rssi)}});
}

std::optional<QString> MockBluez::is_discovering(const QString& adapter, bool* discovering)
{
    // Get answers with the value wrapped in a D-Bus variant, so it is unwrapped before it is read
    // as a bool.
    QDBusMessage reply;
    if (auto error = _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Properties"),
                               QStringLiteral("Get"), {adapter_interface, QStringLiteral("Discovering")}, &reply))
        return error;
    *discovering = reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    return std::nullopt;
}

std::optional<QString> MockBluez::refuse_discovery(const QString& adapter, const QString& error_name)
{
    // Adding a method under an existing name replaces its body, so StartDiscovery on this adapter
    // raises the given error until accept_discovery() is called. The name is pasted into Python
    // source between single quotes and must not contain one.
    const QString code = QStringLiteral("raise dbus.exceptions.DBusException('discovery refused', name='%1')")
                             .arg(error_name);
    return _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("AddMethod"),
                     {adapter_interface, QStringLiteral("StartDiscovery"), QString(), QString(), code});
}

std::optional<QString> MockBluez::accept_discovery(const QString& adapter)
{
    // The template's own method, which sets Discovering and announces it.
    const QString code = QStringLiteral("import dbusmock.templates.bluez5 as bluez5; bluez5.StartDiscovery(self)");
    // This is a second replacement and not an undo: the new body passes the adapter's mock object
    // to the template's function.
    return _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("AddMethod"),
                     {adapter_interface, QStringLiteral("StartDiscovery"), QString(), QString(), code});
}

std::optional<QString> MockBluez::discovery_requests(const QString& adapter, int* requests)
{
    QDBusMessage reply;
    if (auto error = _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                               QStringLiteral("GetMethodCalls"), {QStringLiteral("StartDiscovery")}, &reply))
        return error;
    // The const matters: it selects the overload of beginStructure() that reads, where a non-const
    // argument would pick the one that writes.
    const auto calls = reply.arguments().value(0).value<QDBusArgument>();
    int count = 0;
    calls.beginArray();
    while (!calls.atEnd()) {
        calls.beginStructure();
        quint64 stamp = 0;
        QVariantList arguments;
        // Each entry is a timestamp and the call's arguments. Both are read only to move through
        // the structure; two recorded calls give a count of 2, an empty array 0.
        calls >> stamp >> arguments;
        calls.endStructure();
        ++count;
    }
    calls.endArray();
    *requests = count;
    return std::nullopt;
}

// The object at the path must already exist, so the adapter or device has to be added before its
// properties are set.
std::optional<QString> MockBluez::update_properties(const QString& path, const QString& interface,
                                                    const QVariantMap& properties)
{
    // The mock stores the values and emits PropertiesChanged, as BlueZ does.
    return _bus.call(bluez_service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("UpdateProperties"), {interface, properties});
}

} // namespace korvane::test
