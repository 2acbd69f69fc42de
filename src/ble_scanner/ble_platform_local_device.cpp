#include "ble_scanner/ble_platform.h"

#include <QBluetoothLocalDevice>

// The watches Windows and macOS share: Qt's local device reports the adapter's
// power there, and nothing stands for the Bluetooth service to watch.
namespace korvane {

// Not watched here: the session learns of a lost scan from the agent's error.
QObject* watch_ble_service(QObject*, BleServiceEvents)
{
    return nullptr;
}

void watch_adapter_power(QObject* parent, std::function<void()> switched_off)
{
    auto* adapter = new QBluetoothLocalDevice(parent);
    QObject::connect(adapter, &QBluetoothLocalDevice::hostModeStateChanged, adapter,
                     [switched_off = std::move(switched_off)](QBluetoothLocalDevice::HostMode mode) {
                         if (mode == QBluetoothLocalDevice::HostPoweredOff)
                             switched_off();
                     });
}

} // namespace korvane
