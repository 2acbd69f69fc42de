#pragma once

#include "common/settings.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace korvane {

class ProximityScanner;

// The main window's start and stop callbacks (GUI thread; stop also from the tray).
// A non-empty address (radio_text's form) is followed instead of the name;
// with idle seconds, a weak-signal lock waits until the computer has gone
// unused for that long.
void on_start_protection(const Settings& settings);

// While one lives, a protection start that finds no Bluetooth adapter (or no
// BlueZ) waits for one and starts once it appears, instead of failing. For the
// starts nobody may be watching: the login entry, a later start's request.
// GUI thread.
class AdapterWaitingStarts {
public:
    AdapterWaitingStarts();
    ~AdapterWaitingStarts();
    AdapterWaitingStarts(const AdapterWaitingStarts&) = delete;
    AdapterWaitingStarts& operator=(const AdapterWaitingStarts&) = delete;
};
void on_stop_protection();
// The window's pause callbacks (GUI thread): protection stops keeping its
// settings, and starts again with them unless it was started or stopped
// meanwhile. The settings file is not written again.
void on_pause_protection();
// The window's settings callback (GUI thread): a threshold, delay or idle
// option changed while protecting or paused takes effect at once in the
// running (or paused) scanner, on the loop thread, without a restart; saved
// as a start saves.
void on_protection_settings_changed(const Settings& settings);
void on_resume_protection();
// The window's hold callbacks (GUI thread): the running scanner holds
// weak-signal locks off for `length`, or no longer.
void on_hold_weak_locks(std::chrono::milliseconds length);
void on_release_weak_locks();

// Starts a new protection scanner with the settings of `paused`, which a
// calibration stopped, unless protection was stopped or restarted meanwhile.
// The settings file is not written again.
void resume_protection(const std::shared_ptr<ProximityScanner>& paused);

// The scanner's callbacks, on the loop thread.
void on_lock_triggered(const QString& reason);
void on_dead_loop_triggered(const QString& reason);
// `threshold` is the reporting scanner's, for the signal chart.
void on_rssi_update_gui(double smoothed, int current, double threshold);
// The scanner's shared-name callback for a run that follows target_name: the
// log line once when several devices begin to advertise the name, and every
// change to the window.
std::function<void(int devices)> shared_name_reporter(const QString& target_name);

} // namespace korvane
