#pragma once

namespace korvane {

// Locks the workstation with the operating system's own screen lock. Blocks
// until the request has been made (every attempt bounded in time), writes the
// outcome as a log line and never throws.
void lock_system();

} // namespace korvane
