#include "main/controllers/protection.h"

#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "common/monotonic_clock.h"
#include "common/number_format.h"
#include "main/controllers/weak_signal_warning.h"
#include "main/desktop/config_file.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "main/runtime/shared_slot.h"
#include "system_controller/input_idle.h"
#include "system_controller/lock_worker.h"

#include <atomic>
#include <optional>
#include <utility>

namespace korvane {

namespace {

// The scanner a pause stopped, for its settings; empty while nothing is paused.
SharedSlot<ProximityScanner> paused_scanner;

double idle_seconds_required(const Settings& settings)
{
    return settings.idle_seconds ? double(*settings.idle_seconds) : 0.0;
}

// The window offers only a radio it was told of; anything else follows the name.
std::optional<BleRadio> followed_radio(const Settings& settings)
{
    return settings.address.isEmpty() ? std::nullopt : radio_from_text(settings.address);
}

// The settings file is a convenience: protection goes on when it cannot be written.
void save_settings(Settings settings, const std::optional<BleRadio>& radio)
{
    settings.address = radio ? radio_text(*radio) : QString();
    if (const auto error = save_config(settings)) {
        log_line(QStringLiteral("[ERROR] Nie udało się zapisać ustawień: ") + *error);
        gui_queue.put({gui_message::settings_not_saved, {}});
    }
}

// A scanner's Bluetooth handle belongs to the loop thread, so the scanner is
// destroyed there, whoever lets go of it last, and never from inside one of
// its own callbacks: the deletion waits for the loop's next turn.
std::shared_ptr<ProximityScanner> make_loop_owned(std::unique_ptr<ProximityScanner> fresh)
{
    return std::shared_ptr<ProximityScanner>(fresh.release(), [](ProximityScanner* finished) {
        if (auto loop = async_loop(); loop && loop->submit([finished] { delete finished; }))
            return;
        delete finished;
    });
}

void submit_stop(std::shared_ptr<ProximityScanner> stopping)
{
    run_coroutine([stopping] {
        // The scanner stays alive until its scan has stopped.
        stopping->stop([stopping](const std::optional<QString>&) {});
    });
}

// The window shows a lock only when there was one; lock_system has logged why not.
// The chart marks it when it was decided, not when the system answered. Runs on
// the lock worker's thread.
void post_lock_outcome(const std::optional<QString>& error, double decided_at, bool dead_loop)
{
    if (error)
        gui_queue.put({gui_message::lock_failed, {}});
    else
        gui_queue.put({gui_message::update_live_status, LiveStatus{0.0, 0, true, decided_at, 0.0, dead_loop}});
}

// The lock is made on the lock worker's thread, so the loop goes on handling
// reports and the watchdog meanwhile; a lock decided during an attempt joins it.
void hand_off_lock(double decided_at, bool dead_loop)
{
    lock_worker().request([decided_at, dead_loop](const std::optional<QString>& error) {
        post_lock_outcome(error, decided_at, dead_loop);
    });
}

// Whether the starts made now wait for an adapter (GUI thread only).
bool starts_wait_for_adapter = false;

// A scan that cannot start must not look like protection starting: the window
// turns inactive and says why.
void on_start_failed(const std::shared_ptr<ProximityScanner>& failed, const BleFailure& failure)
{
    log_line(QStringLiteral("[ERROR] Nie udało się uruchomić skanowania BLE: ") + ble_failure_log_text(failure));
    if (scanner.clear_if(failed))
        gui_queue.put({gui_message::protection_failed, ble_failure_text(failure)});
    failed->stop({});
}

std::shared_ptr<ProximityScanner> make_protection_scanner(const QString& target_name, double threshold,
                                                          double timeout, const std::optional<BleRadio>& radio,
                                                          double idle_required)
{
    auto fresh = make_loop_owned(std::make_unique<ProximityScanner>(
        target_name, threshold, timeout, on_lock_triggered, on_dead_loop_triggered));
    fresh->target_radio = radio;
    // The scanner calls back on the loop thread, where its threshold is set.
    fresh->on_rssi_update = [reporting = fresh.get()](double smoothed, int current) {
        on_rssi_update_gui(smoothed, current, reporting->rssi_threshold);
    };
    fresh->on_shared_name = shared_name_reporter(target_name);
    // Only the protecting run warns, with the delay it has when the weak
    // period begins (the window may change it meanwhile): a replaced run may
    // still report before its stop, which then withdraws what it warned of.
    fresh->on_weak_period = [running = fresh.get(), warned = false](bool began) mutable {
        const std::chrono::duration<double> delay(running->timeout_seconds.load());
        if (began && delay >= WEAK_SIGNAL_WARNING_MIN_DELAY && scanner.load().get() == running) {
            warned = true;
            gui_queue.put({gui_message::weak_period_began, std::chrono::round<std::chrono::milliseconds>(delay)});
        } else if (!began && std::exchange(warned, false)) {
            gui_queue.put({gui_message::weak_period_ended, {}});
        }
    };
    fresh->idle_seconds_required = idle_required;
    fresh->idle_source = input_idle_seconds;
    fresh->on_idle_wait = [running = fresh.get()](bool waiting) {
        if (waiting && scanner.load().get() != running)
            return;
        gui_queue.put({waiting ? gui_message::idle_wait_began : gui_message::idle_wait_ended, {}});
    };
    return fresh;
}

std::shared_ptr<ProximityScanner> make_protection_scanner(const ProximityScanner& settings_of)
{
    return make_protection_scanner(settings_of.target_name, settings_of.rssi_threshold, settings_of.timeout_seconds,
                                   settings_of.target_radio, settings_of.idle_seconds_required);
}

void submit_start(const std::shared_ptr<ProximityScanner>& fresh, AdapterWait adapter_wait = AdapterWait::fail)
{
    run_coroutine([fresh, adapter_wait] {
        // Loop thread only: before its start is answered, a scan is told only
        // why it waits for an adapter.
        auto started = std::make_shared<bool>(false);
        auto waited = std::make_shared<bool>(false);
        fresh->on_scan_lost = [started, waited](const BleFailure& failure) {
            if (*started) {
                gui_queue.put({gui_message::scan_lost, ble_failure_text(failure)});
            } else if (!*waited) {
                *waited = true;
                gui_queue.put({gui_message::waiting_for_adapter, {}});
            }
        };
        std::weak_ptr<ProximityScanner> starting = fresh;
        fresh->start(
            [starting, started, waited](const std::optional<BleFailure>& failure) {
                auto running = starting.lock();
                if (!running)
                    return;
                if (failure) {
                    on_start_failed(running, *failure);
                    return;
                }
                *started = true;
                if (*waited)
                    gui_queue.put({gui_message::adapter_found, {}});
            },
            adapter_wait);
    });
}

} // namespace

void on_start_protection(const Settings& settings)
{
    paused_scanner.exchange(nullptr);
    const auto radio = followed_radio(settings);
    save_settings(settings, radio);

    auto fresh = make_protection_scanner(settings.target, settings.threshold, settings.timeout, radio,
                                         idle_seconds_required(settings));
    if (auto previous = scanner.exchange(fresh))
        submit_stop(std::move(previous));
    submit_start(fresh, starts_wait_for_adapter ? AdapterWait::wait : AdapterWait::fail);
}

AdapterWaitingStarts::AdapterWaitingStarts()
{
    starts_wait_for_adapter = true;
}

AdapterWaitingStarts::~AdapterWaitingStarts()
{
    starts_wait_for_adapter = false;
}

void on_protection_settings_changed(const Settings& settings)
{
    // The followed address stays in the file as the start saved it.
    save_settings(settings, followed_radio(settings));
    // The scanner is the one protecting when this runs, not when it was
    // submitted: a calibration or a pause may have replaced it since, and
    // a paused one hands its limits on to the run that resumes it.
    run_coroutine([threshold = settings.threshold, timeout = settings.timeout,
                   idle_required = idle_seconds_required(settings)] {
        auto protecting = scanner.load();
        if (!protecting)
            protecting = paused_scanner.load();
        if (protecting) {
            protecting->set_limits(threshold, timeout);
            protecting->idle_seconds_required = idle_required;
        }
    });
}

void resume_protection(const std::shared_ptr<ProximityScanner>& paused)
{
    auto fresh = make_protection_scanner(*paused);
    if (!scanner.replace_if(paused, fresh))
        return;
    // The new run hears the devices afresh; the window follows it.
    gui_queue.put({gui_message::shared_name, SharedName{0}});
    submit_start(fresh);
}

void on_stop_protection()
{
    paused_scanner.exchange(nullptr);
    if (auto previous = scanner.exchange(nullptr))
        submit_stop(std::move(previous));
}

void on_pause_protection()
{
    auto previous = scanner.exchange(nullptr);
    paused_scanner.exchange(previous);
    if (previous)
        submit_stop(std::move(previous));
}

void on_hold_weak_locks(std::chrono::milliseconds length)
{
    const auto running = scanner.load();
    if (!running)
        return;
    const double seconds = std::chrono::duration<double>(length).count();
    log_line(QStringLiteral("[Core] Jestem tu: blokada przy słabym sygnale wstrzymana na %1 s.")
                 .arg(format_shortest_real(seconds)));
    run_coroutine([running, seconds] { running->hold_weak_locks(seconds); });
}

void on_release_weak_locks()
{
    const auto running = scanner.load();
    if (!running)
        return;
    log_line(QStringLiteral("[Core] Blokada przy słabym sygnale znów działa."));
    run_coroutine([running] { running->end_weak_lock_hold(); });
}

void on_resume_protection()
{
    const auto paused = paused_scanner.exchange(nullptr);
    if (!paused)
        return;
    auto fresh = make_protection_scanner(*paused);
    if (!scanner.replace_if(nullptr, fresh))
        return;
    submit_start(fresh);
}

void on_lock_triggered(const QString& reason)
{
    const double decided_at = monotonic_seconds();
    log_line(QStringLiteral("[Core] Blokada natywna z powodu: ") + reason);
    hand_off_lock(decided_at, false);
}

void on_dead_loop_triggered(const QString& reason)
{
    const double decided_at = monotonic_seconds();
    log_line(QStringLiteral("[Core] DEAD LOOP (lock) z powodu: ") + reason);
    hand_off_lock(decided_at, true);
}

ProximityScanner::SharedNameCallback shared_name_reporter(const QString& target_name)
{
    return [target_name, warned = false](int devices) mutable {
        if (devices >= 2 && !warned)
            log_line(polish_plural(devices, QStringLiteral("[Core] Uwaga: %1 urządzenie nadaje nazwę %2"),
                                   QStringLiteral("[Core] Uwaga: %1 urządzenia nadają nazwę %2"), QStringLiteral("[Core] Uwaga: %1 urządzeń nadaje nazwę %2"))
                         .arg(QString::number(devices), target_name));
        warned = devices >= 2;
        gui_queue.put({gui_message::shared_name, SharedName{devices}});
    };
}

void on_rssi_update_gui(double smoothed, int current, double threshold)
{
    gui_queue.put_live_report(LiveStatus{smoothed, current, false, monotonic_seconds(), threshold});
}

} // namespace korvane
