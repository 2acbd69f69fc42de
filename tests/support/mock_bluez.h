#pragma once

#include "support/private_bus.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace korvane::test {

// BlueZ on a private system bus: python-dbusmock's bluez5 template, driven the
// way an adapter and advertising devices would change it. Every call returns
// the D-Bus error's text when it fails, and nothing when it works.
class MockBluez {
public:
    MockBluez();

    // Starts the bus and the mock. Must run before Qt Bluetooth is first used.
    std::optional<QString> start();
    // Ends the mock's process, as a crash or a restart of bluetoothd does:
    // org.bluez leaves the bus, and every adapter and device with it.
    void stop_service();
    // A new mock on the same bus, owning org.bluez when this returns; it knows
    // no adapter and no device yet.
    std::optional<QString> start_service();

    // `adapter` is a name such as "hci0"; the mock names the object after it.
    std::optional<QString> add_adapter(const QString& adapter);
    // Removes the adapter and every device it knows.
    std::optional<QString> remove_adapter(const QString& adapter);
    std::optional<QString> set_powered(const QString& adapter, bool powered);

    // A device as BlueZ lists it: `alias` is its advertised name, or for a device
    // that advertises none the address with dashes, as BlueZ writes it, or empty.
    // The mock gives it an RSSI of -79.
    std::optional<QString> add_device(const QString& adapter, const QString& address, const QString& alias);
    // The adapter pairs with the device, as bluetoothd marks it after pairing;
    // a `known_name` is the name BlueZ learned then, which its advertisements
    // need not carry.
    std::optional<QString> pair_device(const QString& adapter, const QString& address, const QString& known_name);
    // One advertisement received from the device at this strength.
    std::optional<QString> set_rssi(const QString& adapter, const QString& address, qint16 rssi);

    // The adapter's "Discovering" property: whether anybody's discovery runs on it.
    std::optional<QString> is_discovering(const QString& adapter, bool* discovering);

    // From now on the adapter's StartDiscovery fails with the D-Bus error
    // `error_name` (org.bluez.Error.InProgress, NotReady, Failed…), as BlueZ
    // answers while another program scans or the adapter powers up.
    std::optional<QString> refuse_discovery(const QString& adapter, const QString& error_name);
    // StartDiscovery works again, as BlueZ's own does.
    std::optional<QString> accept_discovery(const QString& adapter);
    // How many times StartDiscovery has been called on the adapter, refused or not.
    std::optional<QString> discovery_requests(const QString& adapter, int* requests);

private:
    std::optional<QString> update_properties(const QString& path, const QString& interface,
                                             const QVariantMap& properties);

    PrivateBus _bus;
};

} // namespace korvane::test
