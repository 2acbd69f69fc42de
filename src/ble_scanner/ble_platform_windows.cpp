#include "ble_scanner/ble_platform.h"

namespace korvane {

// Nothing to prepare, but two things behave differently here:
// - Qt's WinRT backend does not deliver a repeat of an identical RSSI from the
//   same device. A device lying still at a perfectly steady signal can go
//   unreported long enough to look silent to the watchdog.
// - Qt before 6.5.1 spends a lot of CPU on each advertisement in continuous
//   discovery; build with Qt 6.5.1 or newer on Windows.
void prepare_ble_platform()
{
}

} // namespace korvane
