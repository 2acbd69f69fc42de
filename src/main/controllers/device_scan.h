#pragma once

#include <QHash>
#include <QStringList>

#include <chrono>

namespace korvane {

struct BleReport;
struct FoundDevice;

inline constexpr std::chrono::milliseconds DEVICE_SCAN_DURATION{5000};

// The main window's scan callback (GUI thread): lists the named devices nearby
// through one update_devices message, the empty list when the scan fails; a
// paired_devices message before it tells which of them are paired.
void on_scan_requested();
// The same with a chosen listening time.
void request_device_scan(std::chrono::milliseconds duration);

// The names seen, each once, in the order of their characters' code points.
QStringList sorted_device_names(const QList<BleReport>& seen);
// The paired ones among `found` that have a name to be listed under, by that
// name. Two paired devices of one name: the first heard.
QHash<QString, QString> paired_addresses(const QList<FoundDevice>& found);

} // namespace korvane
