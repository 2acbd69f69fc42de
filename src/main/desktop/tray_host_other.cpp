#include "main/desktop/tray_host.h"

namespace korvane {

// Windows' notification area and macOS's menu bar are always there.
void watch_tray_hosts(QObject*, std::function<void()>) {}

} // namespace korvane
