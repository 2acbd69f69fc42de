#include "ble_scanner/ble_platform.h"

#include <QtGlobal>

namespace korvane {

// CoreBluetooth reports a device once per scan unless duplicates are asked for;
// proximity needs every advertisement. Qt reads this when the agent starts.
// macOS also asks the user for Bluetooth permission on the first scan: the app
// bundle's Info.plist needs NSBluetoothAlwaysUsageDescription, and a refused
// permission makes the scan fail with Qt's error text.
void prepare_ble_platform()
{
    if (!qEnvironmentVariableIsSet("QT_BLUETOOTH_SCAN_ENABLE_DUPLICATES"))
        qputenv("QT_BLUETOOTH_SCAN_ENABLE_DUPLICATES", "1");
}

} // namespace korvane
