#pragma once

#include "support/private_bus.h"

#include <QString>
#include <QVariantMap>

namespace korvane::test {

// BlueZ on a private system bus: python-dbusmock's bluez5 template, driven the
// way an adapter and advertising devices would change it. Every call returns
// false with the D-Bus error's text when it fails.
class MockBluez {
public:
    MockBluez();

    // Starts the bus and the mock. Must run before Qt Bluetooth is first used.
    bool start(QString* error);
    // Ends the mock's process, as a crash or a restart of bluetoothd does:
    // org.bluez leaves the bus, and every adapter and device with it.
    void stop_service();
    // A new mock on the same bus, owning org.bluez when this returns; it knows
    // no adapter and no device yet.
    bool start_service(QString* error);

    // `adapter` is a name such as "hci0"; the mock names the object after it.
    bool add_adapter(const QString& adapter, QString* error);
    // Removes the adapter and every device it knows.
    bool remove_adapter(const QString& adapter, QString* error);
    bool set_powered(const QString& adapter, bool powered, QString* error);

    // A device as BlueZ lists it: `alias` is its advertised name, or for a device
    // that advertises none the address with dashes, as BlueZ writes it, or empty.
    // The mock gives it an RSSI of -79.
    bool add_device(const QString& adapter, const QString& address, const QString& alias,
                    QString* error);
    // The adapter pairs with the device, as bluetoothd marks it after pairing;
    // a `known_name` is the name BlueZ learned then, which its advertisements
    // need not carry.
    bool pair_device(const QString& adapter, const QString& address, const QString& known_name, QString* error);
    // One advertisement received from the device at this strength.
    bool set_rssi(const QString& adapter, const QString& address, qint16 rssi, QString* error);

    // The adapter's "Discovering" property: whether anybody's discovery runs on it.
    bool is_discovering(const QString& adapter, bool* discovering, QString* error);

    // From now on the adapter's StartDiscovery fails with the D-Bus error
    // `error_name` (org.bluez.Error.InProgress, NotReady, Failed…), as BlueZ
    // answers while another program scans or the adapter powers up.
    bool refuse_discovery(const QString& adapter, const QString& error_name, QString* error);
    // StartDiscovery works again, as BlueZ's own does.
    bool accept_discovery(const QString& adapter, QString* error);
    // How many times StartDiscovery has been called on the adapter, refused or not.
    bool discovery_requests(const QString& adapter, int* requests, QString* error);

private:
    bool update_properties(const QString& path, const QString& interface,
                           const QVariantMap& properties, QString* error);

    PrivateBus _bus;
};

} // namespace korvane::test
