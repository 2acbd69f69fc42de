#include "ble_scanner/ble_platform.h"

namespace korvane {

// BlueZ reports every RSSI change of every device to a continuous agent; the
// session itself folds the deviceDiscovered/deviceUpdated pair each change raises
// into one report and drops the RSSI-0 devices BlueZ replays from its cache.
// An adapter switched off under a running scan is seen only through
// QBluetoothLocalDevice's host mode, which the session watches.
void prepare_ble_platform()
{
}

} // namespace korvane
