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

QString device_path(const QString& adapter, const QString& address)
{
    return adapter_path(adapter) + QStringLiteral("/dev_") + QString(address).replace(u':', u'_').toUpper();
}

} // namespace

MockBluez::MockBluez()
    : _bus(PrivateBus::Role::System)
{
}

bool MockBluez::start(QString* error)
{
    return _bus.start(error) && start_service(error);
}

void MockBluez::stop_service()
{
    _bus.stop_template(bluez_service);
}

bool MockBluez::start_service(QString* error)
{
    return _bus.start_template(QStringLiteral("bluez5"), bluez_service, error);
}

bool MockBluez::add_adapter(const QString& adapter, QString* error)
{
    return _bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("AddAdapter"),
                     {adapter, QStringLiteral("korvane-test")}, error);
}

bool MockBluez::remove_adapter(const QString& adapter, QString* error)
{
    return _bus.call(bluez_service, bluez_root, mock_interface,
                     QStringLiteral("RemoveAdapterWithDevices"), {adapter}, error);
}

bool MockBluez::set_powered(const QString& adapter, bool powered, QString* error)
{
    return update_properties(adapter_path(adapter), adapter_interface,
                             {{QStringLiteral("Powered"), powered}}, error);
}

bool MockBluez::add_device(const QString& adapter, const QString& address, const QString& alias,
                           QString* error)
{
    return _bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("AddDevice"),
                     {adapter, address, alias}, error);
}

bool MockBluez::pair_device(const QString& adapter, const QString& address, const QString& known_name,
                            QString* error)
{
    // A phone's class of device.
    constexpr int phone_class = 0x5a020c;
    if (!_bus.call(bluez_service, bluez_root, mock_interface, QStringLiteral("PairDevice"),
                   {adapter, address, phone_class}, error))
        return false;
    if (known_name.isEmpty())
        return true;
    return update_properties(device_path(adapter, address), device_interface,
                             {{QStringLiteral("Name"), known_name}, {QStringLiteral("Alias"), known_name}}, error);
}

bool MockBluez::set_rssi(const QString& adapter, const QString& address, qint16 rssi,
                         QString* error)
{
    return update_properties(device_path(adapter, address), device_interface,
                             {{QStringLiteral("RSSI"), QVariant::fromValue(rssi)}}, error);
}

bool MockBluez::is_discovering(const QString& adapter, bool* discovering, QString* error)
{
    QDBusMessage reply;
    if (!_bus.call(bluez_service, adapter_path(adapter),
                   QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                   {adapter_interface, QStringLiteral("Discovering")}, error, &reply))
        return false;
    *discovering = reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    return true;
}

bool MockBluez::refuse_discovery(const QString& adapter, const QString& error_name, QString* error)
{
    const QString code = QStringLiteral("raise dbus.exceptions.DBusException('discovery refused', name='%1')")
                             .arg(error_name);
    return _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("AddMethod"),
                     {adapter_interface, QStringLiteral("StartDiscovery"), QString(), QString(), code}, error);
}

bool MockBluez::accept_discovery(const QString& adapter, QString* error)
{
    // The template's own method, which sets Discovering and announces it.
    const QString code = QStringLiteral("import dbusmock.templates.bluez5 as bluez5; bluez5.StartDiscovery(self)");
    return _bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("AddMethod"),
                     {adapter_interface, QStringLiteral("StartDiscovery"), QString(), QString(), code}, error);
}

bool MockBluez::discovery_requests(const QString& adapter, int* requests, QString* error)
{
    QDBusMessage reply;
    if (!_bus.call(bluez_service, adapter_path(adapter), QStringLiteral("org.freedesktop.DBus.Mock"),
                   QStringLiteral("GetMethodCalls"), {QStringLiteral("StartDiscovery")}, error, &reply))
        return false;
    const auto calls = reply.arguments().value(0).value<QDBusArgument>();
    int count = 0;
    calls.beginArray();
    while (!calls.atEnd()) {
        calls.beginStructure();
        quint64 stamp = 0;
        QVariantList arguments;
        calls >> stamp >> arguments;
        calls.endStructure();
        ++count;
    }
    calls.endArray();
    *requests = count;
    return true;
}

bool MockBluez::update_properties(const QString& path, const QString& interface,
                                  const QVariantMap& properties, QString* error)
{
    // The mock stores the values and emits PropertiesChanged, as BlueZ does.
    return _bus.call(bluez_service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("UpdateProperties"), {interface, properties}, error);
}

} // namespace korvane::test
