#pragma once

#include "ble_scanner/async_done.h"
#include "ble_scanner/ble_scan.h"
#include "ble_scanner/shared_name_watch.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace korvane {

// Seconds as a real number, from a clock that never goes back.
using SecondsClock = std::function<double()>;
SecondsClock monotonic_seconds_clock();

// Decides from one named device's advertisements that the user has walked
// away: reports a lock when the smoothed RSSI stays below the threshold for the
// delay, and a dead loop once per silence longer than the watchdog threshold.
// Everything but construction runs on the background loop thread.
class ProximityScanner {
public:
    using ReasonCallback = std::function<void(const QString& reason)>;
    using UpdateCallback = std::function<void(double smoothed, int current)>;
    using ScanLostCallback = std::function<void(const BleFailure& failure)>;
    using SharedNameCallback = std::function<void(int devices)>;
    using WeakPeriodCallback = std::function<void(bool began)>;
    // Seconds since the last keyboard or mouse input; absent when unknown.
    using IdleSource = std::function<std::optional<double>()>;

    ProximityScanner(QString target_name, double rssi_threshold, double timeout_seconds,
                     ReasonCallback lock_callback, ReasonCallback dead_loop_callback = {},
                     SecondsClock clock = monotonic_seconds_clock());
    ~ProximityScanner();
    ProximityScanner(const ProximityScanner&) = delete;
    ProximityScanner& operator=(const ProximityScanner&) = delete;

    // Starts the BLE scan and, once it runs or is being retried, the watchdog.
    // A failed start keeps the object marked running and hands the failure to
    // `done`. With AdapterWait::wait a missing adapter is waited for, told
    // through on_scan_lost; the watchdog starts once discovery runs.
    void start(BleStartDone done, AdapterWait adapter_wait = AdapterWait::fail);
    // Cancels the watchdog and stops the scan; no callback follows but the end
    // of a weak period under way.
    void stop(AsyncDone done);

    // New limits for a running scanner, as the user changed them while it
    // protects. The average, the watchdog and a weak period go on, except a
    // weak period that a lower threshold may not count as weak all through:
    // the next weak report begins it again. So the change locks neither
    // sooner than the new limits say nor later than a restart would.
    void set_limits(double threshold, double timeout);

    void detection_callback(const BleReport& report);
    void trigger_lock(const QString& reason);
    // One watchdog check; the watchdog task runs it every second while running.
    void watchdog();
    // Holds weak-signal locks off for `seconds` from now: meanwhile no weak
    // period begins and one under way ends. The watchdog's lock is not held:
    // a device gone silent is not a user at the desk.
    void hold_weak_locks(double seconds);
    void end_weak_lock_hold();
    bool weak_locks_held();

    const QString target_name;
    // Set on the loop thread only (set_limits); the owner reads a paused
    // scanner's from its own thread to resume with them.
    std::atomic<double> rssi_threshold;
    std::atomic<double> timeout_seconds;
    const ReasonCallback lock_callback;
    const ReasonCallback dead_loop_callback;
    // Set, the scanner follows this radio instead of the name: a paired
    // device keeps its identity address while its advertised one rotates, and
    // another device advertising the name is not it. Set by the owner before start.
    std::optional<BleRadio> target_radio;
    std::unique_ptr<BleScan> scanner;
    bool is_running = false;
    UpdateCallback on_rssi_update;
    // Told when discovery is lost or refused, and while a start waits for an
    // adapter; the watchdog, once started, goes on guarding the silence.
    ScanLostCallback on_scan_lost;
    // Told when the target's name comes from several devices at once: with
    // their number when that begins and whenever it changes, and with 0 once
    // only one device has been heard for SharedNameWatch::WINDOW_SECONDS. A
    // warning only: the reports count as before.
    SharedNameCallback on_shared_name;
    // Told when a weak period begins (true) and when it ends (false): by a
    // strong report, a lock of either kind, a hold or a stop.
    WeakPeriodCallback on_weak_period;
    // With a positive idle_seconds_required and a source, a weak-signal lock
    // that is due waits until there has been no input for that long (a
    // source that cannot tell does not hold it); the watchdog's never waits.
    // Atomic: a pause hands it on from another thread.
    std::atomic<double> idle_seconds_required = 0.0;
    IdleSource idle_source;
    // Told when a due lock begins to wait for idleness (true) and when the
    // wait ends (false): by the lock or with the weak period.
    WeakPeriodCallback on_idle_wait;
    const double ema_alpha = 0.3;
    std::optional<double> smoothed_rssi;
    double last_seen = 0.0;
    std::optional<double> weak_signal_start;
    const double watchdog_threshold = 6.0;
    std::unique_ptr<QTimer> watchdog_task;

private:
    void _start_watchdog();
    void _call_guarded(const ReasonCallback& callback, const QString& reason);
    void _tell_shared_name(int devices_before);
    void _begin_weak_period(double now);
    void _end_weak_period();
    void _tell_weak_period(bool began);
    bool _is_target(const BleReport& report) const;
    // Whether a due weak-signal lock must wait: someone is using the computer.
    bool _in_use();
    void _tell(const WeakPeriodCallback& callback, bool value);

    SecondsClock _clock;
    bool _watchdog_fired = false;
    SharedNameWatch _shared_name;
    std::optional<double> _weak_locks_held_until;
    bool _waiting_for_idle = false;
};

} // namespace korvane
