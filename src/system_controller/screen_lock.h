#pragma once

#include <QString>

#include "system_controller/stop_signal.h"

#include <optional>

// What each platform's lock file provides to lock_system.
namespace korvane::screen_lock {

struct Outcome {
    // Nothing once the lock was made as far as the platform can tell, otherwise why not.
    std::optional<QString> error;
    // A log line after the success line, naming what confirmed the lock and
    // how soon; empty where the platform cannot tell.
    QString confirmation;
};

// Asks the operating system to lock the screen. Bounded in time; a stop
// request ends it at its next step, as a failure.
Outcome request(const StopSignal& stop);

// The log line after a lock, and after a failed one.
QString success_line();
QString failure_line(const QString& error);

} // namespace korvane::screen_lock
