#pragma once

#include "ble_scanner/ble_scan.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>
#include <vector>

class QBluetoothDeviceDiscoveryAgent;
class QBluetoothDeviceInfo;

namespace korvane {

// The process's one Bluetooth LE discovery session. BlueZ gives each D-Bus
// client a single discovery session, and several agents in one process stop one
// another's discovery, so one continuous agent serves every BleScan handle and
// fans its reports out to them. Lives on the background loop thread: made there
// on first use and destroyed there when that thread finishes.
class BleSession : public QObject {
public:
    static constexpr std::chrono::milliseconds default_retry_interval{3000};

    // The calling thread's session, made on first use.
    static BleSession* instance();
    // The calling thread's session if it has one, else null.
    static BleSession* existing();

    // How often discovery is tried again while subscribers wait for a lost scan;
    // the service's own news of an adapter that is back does not wait for it.
    void set_retry_interval(std::chrono::milliseconds interval);

private:
    friend class BleScan;


    // A report announced by deviceDiscovered, which BlueZ follows at once with
    // a deviceUpdated for the same advertisement.
    struct DeliveredReport {
        // macOS names devices by UUID and leaves the address null.
        QBluetoothAddress address;
        QBluetoothUuid uuid;
        int rssi = 0;
    };

    BleSession();
    ~BleSession() override;

    // Starts discovery for the first subscriber; the others join the running one.
    void subscribe(BleScan* scan, AsyncDone done);
    // Stops discovery when the last subscriber leaves.
    void unsubscribe(BleScan* scan);

    std::optional<QString> start_discovery();
    void discard_discovery();
    void lose_discovery(const QString& error);
    void retry_discovery();
    void on_service_gone(const QString& reason);
    void on_service_ready();
    void on_device_discovered(const QBluetoothDeviceInfo& device);
    void on_device_updated(const QBluetoothDeviceInfo& device, bool rssi_updated);
    void deliver(const QBluetoothDeviceInfo& device);
    bool is_subscriber(const BleScan* scan) const;

    std::vector<BleScan*> _subscribers;
    // Non-null while discovery runs; remade for every run, because an agent
    // whose scan was lost keeps watching the old devices and reports them twice.
    QBluetoothDeviceDiscoveryAgent* _agent = nullptr;
    // Watches the adapter's power while discovery runs: BlueZ's agent does not
    // report an adapter switched off under it.
    QObject* _adapter = nullptr;
    QTimer _retry_timer;
    // Set while the Bluetooth service is known to be gone: a start then fails at
    // once with this reason instead of asking a bus peer that is not there.
    std::optional<QString> _service_gone;
    std::optional<DeliveredReport> _just_discovered;
    bool _forget_posted = false;
};

} // namespace korvane
