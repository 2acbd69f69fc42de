#pragma once

#include <QStringList>

#include <chrono>

namespace korvane {

struct BleReport;

inline constexpr std::chrono::milliseconds DEVICE_SCAN_DURATION{5000};

// The main window's scan callback (GUI thread): lists the named devices nearby
// through one update_devices message, the empty list when the scan fails.
void on_scan_requested();
// The same with a chosen listening time.
void request_device_scan(std::chrono::milliseconds duration);

// The names seen, each once, in the order of their characters' code points.
QStringList sorted_device_names(const QList<BleReport>& seen);

} // namespace korvane
