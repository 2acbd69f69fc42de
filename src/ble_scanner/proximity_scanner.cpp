#include "ble_scanner/proximity_scanner.h"

#include "common/log.h"
#include "common/monotonic_clock.h"
#include "common/number_format.h"

#include <QTimer>

#include <chrono>
#include <exception>
#include <utility>

namespace korvane {

namespace {

constexpr std::chrono::milliseconds WATCHDOG_INTERVAL{1000};

} // namespace

SecondsClock monotonic_seconds_clock()
{
    // The window's signal chart ages these stamps by the same clock.
    return &monotonic_seconds;
}

ProximityScanner::ProximityScanner(QString target_name_, double rssi_threshold_,
                                   double timeout_seconds_, ReasonCallback lock_callback_,
                                   ReasonCallback dead_loop_callback_, SecondsClock clock)
    : target_name(std::move(target_name_))
    , rssi_threshold(rssi_threshold_)
    , timeout_seconds(timeout_seconds_)
    , lock_callback(std::move(lock_callback_))
    , dead_loop_callback(std::move(dead_loop_callback_))
    , _clock(std::move(clock))
{
}

ProximityScanner::~ProximityScanner() = default;

void ProximityScanner::start(BleStartDone done, AdapterWait adapter_wait)
{
    is_running = true;
    last_seen = _clock();
    weak_signal_start.reset();
    smoothed_rssi.reset();
    _watchdog_fired = false;
    _weak_locks_held_until.reset();
    _shared_name.reset();
    scanner = std::make_unique<BleScan>(
        [this](const BleReport& report) { detection_callback(report); },
        [this](const BleFailure& failure) {
            if (is_running && on_scan_lost)
                on_scan_lost(failure);
        });
    scanner->start(
        [this, done = std::move(done)](const std::optional<BleFailure>& failure) {
            // A stop that came while the scan was starting wins: no watchdog then.
            if (!failure && is_running) {
                // The silence counts from here: a wait for the adapter is no silence of the device.
                last_seen = _clock();
                _start_watchdog();
            }
            if (done)
                done(failure);
        },
        adapter_wait);
}

void ProximityScanner::stop(AsyncDone done)
{
    is_running = false;
    watchdog_task.reset();
    // A warning of a lock that can no longer come goes with the run.
    _end_weak_period();
    if (!scanner) {
        if (done)
            done(std::nullopt);
        return;
    }
    scanner->stop(std::move(done));
}

void ProximityScanner::set_limits(double threshold, double timeout)
{
    // Every report of the period was below the old threshold, so below a
    // higher one too; a lower one may not have counted them all as weak.
    if (threshold < rssi_threshold)
        weak_signal_start.reset();
    rssi_threshold = threshold;
    timeout_seconds = timeout;
}

void ProximityScanner::detection_callback(const BleReport& report)
{
    if (!_is_target(report))
        return;
    const int current = report.rssi;
    const double now = _clock();
    last_seen = now;
    _watchdog_fired = false;
    // Followed by its radio, the device shares its name with nobody.
    if (!target_radio) {
        const int shared_before = _shared_name.devices();
        _shared_name.heard(report.radio, now);
        _tell_shared_name(shared_before);
    }
    smoothed_rssi = smoothed_rssi ? ema_alpha * current + (1.0 - ema_alpha) * *smoothed_rssi
                                  : static_cast<double>(current);
    if (on_rssi_update) {
        try {
            on_rssi_update(*smoothed_rssi, current);
        } catch (const std::exception& failure) {
            log_line(QStringLiteral("[ERROR] ") + QString::fromUtf8(failure.what()));
        }
    }
    if (*smoothed_rssi < rssi_threshold && !weak_locks_held()) {
        if (!weak_signal_start) {
            _begin_weak_period(now);
            return;
        }
        const double elapsed = now - *weak_signal_start;
        if (elapsed >= timeout_seconds && !_in_use()) {
            trigger_lock(QStringLiteral("Niski sygnał (EMA RSSI: %1) przez %2s")
                             .arg(format_one_decimal(*smoothed_rssi), format_one_decimal(elapsed)));
        }
    } else {
        _end_weak_period();
    }
}

bool ProximityScanner::_is_target(const BleReport& report) const
{
    if (target_radio)
        return report.radio == *target_radio;
    return !target_name.isEmpty() && report.name == target_name;
}

void ProximityScanner::trigger_lock(const QString& reason)
{
    _end_weak_period();
    _call_guarded(lock_callback, reason);
}

void ProximityScanner::hold_weak_locks(double seconds)
{
    _weak_locks_held_until = _clock() + seconds;
    _end_weak_period();
}

void ProximityScanner::end_weak_lock_hold()
{
    _weak_locks_held_until.reset();
}

bool ProximityScanner::weak_locks_held()
{
    if (_weak_locks_held_until && _clock() >= *_weak_locks_held_until)
        _weak_locks_held_until.reset();
    return _weak_locks_held_until.has_value();
}

void ProximityScanner::watchdog()
{
    if (!is_running)
        return;
    const double now = _clock();
    // The other devices falling silent ends a shared name's episode even
    // when the target's reports stop too.
    const int shared_before = _shared_name.devices();
    _shared_name.expire(now);
    _tell_shared_name(shared_before);
    if (last_seen <= 0.0 || _watchdog_fired)
        return;
    const double elapsed = now - last_seen;
    if (elapsed <= watchdog_threshold)
        return;
    _watchdog_fired = true;
    // The lock ends the weak period, as a weak-signal lock does: a device that
    // comes back starts a new one instead of locking the returning user at once.
    _end_weak_period();
    const QString elapsed_text = format_one_decimal(elapsed);
    const QString limit_text = format_shortest_real(watchdog_threshold);
    log_line(QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (%1s > %2s)")
                 .arg(elapsed_text, limit_text));
    const QString reason = QStringLiteral("Utrata sygnału (Watchdog %1s > %2s)").arg(elapsed_text, limit_text);
    _call_guarded(dead_loop_callback ? dead_loop_callback : lock_callback, reason);
}

void ProximityScanner::_start_watchdog()
{
    watchdog_task = std::make_unique<QTimer>();
    // Each check a coarse timer runs late adds to how long a silence goes unlocked.
    watchdog_task->setTimerType(Qt::PreciseTimer);
    watchdog_task->setInterval(WATCHDOG_INTERVAL);
    QObject::connect(watchdog_task.get(), &QTimer::timeout, [this] { watchdog(); });
    watchdog_task->start();
}

void ProximityScanner::_tell_shared_name(int devices_before)
{
    const int devices = _shared_name.devices();
    if (devices == devices_before || !on_shared_name)
        return;
    try {
        on_shared_name(devices);
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] ") + QString::fromUtf8(failure.what()));
    }
}

void ProximityScanner::_begin_weak_period(double now)
{
    weak_signal_start = now;
    _tell_weak_period(true);
}

void ProximityScanner::_end_weak_period()
{
    if (!weak_signal_start)
        return;
    weak_signal_start.reset();
    if (std::exchange(_waiting_for_idle, false))
        _tell(on_idle_wait, false);
    _tell_weak_period(false);
}

void ProximityScanner::_tell_weak_period(bool began)
{
    _tell(on_weak_period, began);
}

bool ProximityScanner::_in_use()
{
    if (idle_seconds_required <= 0.0 || !idle_source)
        return false;
    std::optional<double> idle;
    try {
        idle = idle_source();
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] ") + QString::fromUtf8(failure.what()));
    }
    // Not knowing whether anyone is there must not keep the screen unlocked.
    if (!idle || *idle >= idle_seconds_required)
        return false;
    if (!std::exchange(_waiting_for_idle, true))
        _tell(on_idle_wait, true);
    return true;
}

void ProximityScanner::_tell(const WeakPeriodCallback& callback, bool value)
{
    if (!callback)
        return;
    try {
        callback(value);
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] ") + QString::fromUtf8(failure.what()));
    }
}

// A callback that throws must not end the watchdog or unwind through the event
// loop: the next silence still has to lock.
void ProximityScanner::_call_guarded(const ReasonCallback& callback, const QString& reason)
{
    if (!callback)
        return;
    try {
        callback(reason);
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] ") + QString::fromUtf8(failure.what()));
    }
}

} // namespace korvane
