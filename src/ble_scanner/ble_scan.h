#pragma once

#include "ble_scanner/async_done.h"
#include "ble_scanner/ble_failure.h"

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

// A radio as the settings keep it: the address upper-case, as
// QBluetoothAddress prints it, or where there is none (macOS) the
// identifier's UUID string; empty for a radio with neither.
QString radio_text(const BleRadio& radio);
// The radio such a text names (an address in either case, a UUID with or
// without braces); none for anything else, a null address or UUID included.
std::optional<BleRadio> radio_from_text(const QString& text);

// A device heard during a discovery, once per radio: the last name it was
// heard under (empty when none; for a paired device BlueZ reports the name
// it learned at pairing even when the advertisements carry none), and
// whether the adapter has paired with it.
struct FoundDevice {
    QString name;
    BleRadio radio;
    bool paired = false;
};
// The radios of `seen` in the order first heard. Asks the platform which of
// them are paired (on Linux, BlueZ on the system bus): loop thread only.
QList<FoundDevice> found_devices(const QList<BleReport>& seen);

class BleSession;

// What a scan that is not alone in wanting an adapter does when there is none
// yet (no adapter, adapter off, no BlueZ): fail at once, or wait for one.
enum class AdapterWait { fail, wait };

// One subscription to the process's single Bluetooth LE discovery session.
// Every report the session receives while discovery runs and the handle is
// subscribed reaches its report handler; what the service had cached from
// before does not. Made, used and destroyed on the background loop thread only.
class BleScan {
public:
    using ReportHandler = std::function<void(const BleReport& report)>;
    // Told when discovery is not running for a subscribed handle, and again
    // whenever the cause changes: a running scan lost (adapter removed or
    // switched off, the Bluetooth service gone), or the service refusing to
    // discover. The subscription stays: discovery is tried again by itself.
    using LostHandler = std::function<void(const BleFailure& failure)>;
    // Told when discovery runs again for a handle that was told of a loss.
    using ResumedHandler = std::function<void()>;

    explicit BleScan(ReportHandler on_report, LostHandler on_lost = {}, ResumedHandler on_resumed = {});
    ~BleScan();
    BleScan(const BleScan&) = delete;
    BleScan& operator=(const BleScan&) = delete;

    // Subscribes; `done` runs once discovery is running, or once the service
    // refused it (the handle stays subscribed and is told the refusal), or
    // with the failure when scanning cannot run (the handle then stays
    // unsubscribed). With AdapterWait::wait, a missing adapter or service is
    // waited for instead: `done` comes when discovery runs, and meanwhile the
    // handle is told why it waits. `done` may run before start returns.
    void start(BleStartDone done, AdapterWait adapter_wait = AdapterWait::fail);
    // Unsubscribes; `done` runs, before stop returns, once no further report
    // can reach this handle. A `done` of start not yet run never runs.
    void stop(AsyncDone done);
    bool is_subscribed() const;
    // Whether discovery runs now for this handle.
    bool is_discovering() const;

private:
    friend class BleSession;
    ReportHandler _on_report;
    LostHandler _on_lost;
    ResumedHandler _on_resumed;
    bool _subscribed = false;
    // The failure this handle was last told of; none while discovery runs for it.
    std::optional<BleFailure> _told;
};

// Completion of a timed discovery: the failure, or none, and every report
// seen during the window, in arrival order (not deduplicated).
using DiscoveryDone =
    std::function<void(const std::optional<BleFailure>& failure, const QList<BleReport>& seen)>;

// Listens for `duration` through a subscription of its own and hands over what
// it saw. A scan that cannot start, or is lost during the window, ends the
// discovery at once with the failure and what was seen until then; a refusal
// is tried again through the window, and a window in which discovery never
// ran ends with the refusal. Loop thread only.
void discover_devices(std::chrono::milliseconds duration, DiscoveryDone done);

} // namespace korvane
