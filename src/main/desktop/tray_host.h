#pragma once

#include <functional>

class QObject;

namespace korvane {

// Calls `changed` on the GUI thread whenever a tray host may have come or
// gone on this desktop, for as long as `owner` lives. Where the system's
// tray is always there, it is never called.
void watch_tray_hosts(QObject* owner, std::function<void()> changed);

} // namespace korvane
