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

class DiscoveryHold;

// The process's one Bluetooth LE discovery session. BlueZ gives each D-Bus
// client a single discovery session, and several agents in one process stop one
// another's discovery, so one continuous agent serves every BleScan handle and
// fans its reports out to them. Discovery counts as running only once the
// platform's hold on it was granted; until then, and whenever it is lost or
// refused, it is tried again, sooner at first, for as long as anyone
// subscribes. Lives on the background loop thread: made there on first use and
// destroyed there when that thread finishes.
class BleSession : public QObject {
public:
    static constexpr std::chrono::milliseconds DEFAULT_RETRY_INTERVAL{3000};

    // The calling thread's session, made on first use.
    static BleSession* instance();
    // The calling thread's session if it has one, else null.
    static BleSession* existing();

    // The longest wait between two tries while subscribers wait for discovery;
    // the service's own news of an adapter that is back does not wait for it.
    void set_retry_interval(std::chrono::milliseconds interval);
    // The wait before try `attempt` (0 for the first after a failure): an
    // eighth of the longest at first, doubling up to it.
    static std::chrono::milliseconds retry_delay(int attempt, std::chrono::milliseconds longest);

    bool is_discovering() const { return _agent != nullptr; }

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

    // A subscriber whose start has not been answered yet.
    struct PendingStart {
        BleScan* scan;
        BleStartDone done;
        AdapterWait adapter_wait;
    };

    BleSession();
    ~BleSession() override;

    // Starts discovery for the first subscriber; the others join the running one.
    void subscribe(BleScan* scan, BleStartDone done, AdapterWait adapter_wait);
    // Stops discovery when the last subscriber leaves.
    void unsubscribe(BleScan* scan);

    // Asks the platform for discovery, unless it is running or being asked for.
    void ask();
    void on_answered(const std::optional<BleFailure>& failure);
    void on_running();
    // Discovery cannot run now: the waiting starts are answered, and whoever
    // stays subscribed is told and tried for again.
    void on_not_running(const BleFailure& failure);
    void discard_discovery();
    void lose_discovery(const BleFailure& failure);
    void tell_lost(const BleFailure& failure);
    void schedule_retry();
    void retry_discovery();
    void on_service_gone(const BleFailure& failure);
    void on_service_ready();
    void on_device_discovered(const QBluetoothDeviceInfo& device);
    void on_device_updated(const QBluetoothDeviceInfo& device, bool rssi_updated);
    void deliver(const QBluetoothDeviceInfo& device);
    bool is_subscriber(const BleScan* scan) const;

    std::vector<BleScan*> _subscribers;
    std::vector<PendingStart> _pending;
    // Non-null from asking the platform for discovery until it is given up.
    DiscoveryHold* _hold = nullptr;
    // Non-null while discovery runs; remade for every run, because an agent
    // whose scan was lost keeps watching the old devices and reports them twice.
    QBluetoothDeviceDiscoveryAgent* _agent = nullptr;
    QTimer _retry_timer;
    std::chrono::milliseconds _retry_interval = DEFAULT_RETRY_INTERVAL;
    int _retry_attempt = 0;
    // Discovery was lost or refused since it last ran: its return is logged.
    bool _interrupted = false;
    // What the log last said of it, so a retry that fails alike says nothing.
    std::optional<BleFailure> _logged;
    // While the agent starts, it reports what the service had cached: no report.
    bool _agent_starting = false;
    // Set while the Bluetooth service is known to be gone: a start then fails at
    // once with this instead of asking a bus peer that is not there.
    std::optional<BleFailure> _service_gone;
    std::optional<DeliveredReport> _just_discovered;
    bool _forget_posted = false;
};

} // namespace korvane
