#pragma once

#include <QString>

#include "system_controller/stop_signal.h"

#include <optional>

namespace korvane {

// Locks the workstation with the operating system's own screen lock. Blocks
// until the request has been made (every attempt bounded in time; a stop
// request ends it at its next step), writes the outcome as a log line and never
// throws. Returns nothing once the lock was made, otherwise why not (the text
// of the log line's error).
std::optional<QString> lock_system(const StopSignal& stop = StopSignal::never());

} // namespace korvane
