#pragma once

#include "ble_scanner/async_done.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// Which radio sent a report: its Bluetooth address, or where the platform
// hides addresses (macOS) the identifier Qt gives the device instead. Both
// null when neither is known.
struct BleRadio {
    QBluetoothAddress address;
    QBluetoothUuid uuid;

    bool operator==(const BleRadio&) const = default;
};

// One advertisement report of a device: its advertised name (empty when it
// advertises none), the received signal strength in dBm, and the radio it came
// from. Protection follows the name; the radio only tells devices apart.
struct BleReport {
    QString name;
    int rssi = 0;
    BleRadio radio = {};
};

class BleSession;

// One subscription to the process's single Bluetooth LE discovery session.
// Every report the session receives while the handle is subscribed reaches its
// report handler. Made, used and destroyed on the background loop thread only.
class BleScan {
public:
    using ReportHandler = std::function<void(const BleReport& report)>;
    // Told when a running scan is lost (adapter removed or switched off, the
    // Bluetooth service gone). The subscription stays: scanning resumes by
    // itself when the adapter or the service returns.
    using LostHandler = std::function<void(const QString& error)>;

    explicit BleScan(ReportHandler on_report, LostHandler on_lost = {});
    ~BleScan();
    BleScan(const BleScan&) = delete;
    BleScan& operator=(const BleScan&) = delete;

    // Subscribes; `done` runs once discovery is running, or with the error
    // when it cannot start (the handle then stays unsubscribed). Either way
    // `done` runs before start returns.
    void start(AsyncDone done);
    // Unsubscribes; `done` runs, before stop returns, once no further report
    // can reach this handle.
    void stop(AsyncDone done);
    bool is_subscribed() const;

private:
    friend class BleSession;
    ReportHandler _on_report;
    LostHandler _on_lost;
    bool _subscribed = false;
};

// Completion of a timed discovery: the failure's text, or none, and every
// report seen during the window, in arrival order (not deduplicated).
using DiscoveryDone =
    std::function<void(const std::optional<QString>& error, const QList<BleReport>& seen)>;

// Listens for `duration` through a subscription of its own and hands over what
// it saw. A scan that cannot start, or is lost during the window, ends the
// discovery at once with the error and what was seen until then. Loop thread only.
void discover_devices(std::chrono::milliseconds duration, DiscoveryDone done);

} // namespace korvane
