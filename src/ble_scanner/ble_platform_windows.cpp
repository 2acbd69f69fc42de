#include "ble_scanner/ble_platform.h"

#include <QBluetoothLocalDevice>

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
