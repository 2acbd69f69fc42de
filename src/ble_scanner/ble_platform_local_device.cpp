#include "ble_scanner/ble_platform.h"

#include <QBluetoothLocalDevice>

#include <utility>

// The watches Windows and macOS share: Qt's local device reports the adapter's
// power there, and nothing stands for the Bluetooth service to watch. The agent
// itself reports a refused start, so the hold grants at once.
namespace korvane {

namespace {

class LocalDeviceHold : public DiscoveryHold {
public:
    LocalDeviceHold(QObject* parent, DiscoveryHoldEvents events)
        : DiscoveryHold(parent)
        , _events(std::move(events))
        , _adapter(new QBluetoothLocalDevice(this))
    {
        connect(_adapter, &QBluetoothLocalDevice::hostModeStateChanged, this,
                [this](QBluetoothLocalDevice::HostMode mode) {
                    if (mode == QBluetoothLocalDevice::HostPoweredOff && !_released && _answered)
                        _events.lost({BleCause::adapter_off, QString()});
                });
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (_released)
                    return;
                _answered = true;
                _events.answered(std::nullopt);
            },
            Qt::QueuedConnection);
    }

    void release() override { _released = true; }

private:
    const DiscoveryHoldEvents _events;
    QBluetoothLocalDevice* _adapter;
    bool _answered = false;
    bool _released = false;
};

} // namespace

// Not watched here: the session learns of a lost scan from the agent's error.
QObject* watch_ble_service(QObject*, BleServiceEvents)
{
    return nullptr;
}

// Qt tells the pairing by address; macOS gives none, so there no device counts as paired.
QList<BleRadio> paired_radios(const QList<BleRadio>& radios)
{
    QList<BleRadio> paired;
    QBluetoothLocalDevice adapter;
    for (const BleRadio& radio : radios) {
        if (!radio.address.isNull() && adapter.pairingStatus(radio.address) != QBluetoothLocalDevice::Unpaired)
            paired.append(radio);
    }
    return paired;
}

DiscoveryHold* hold_discovery(QObject* parent, DiscoveryHoldEvents events)
{
    return new LocalDeviceHold(parent, std::move(events));
}

BleFailure explain_agent_error(int error, const QString& error_string)
{
    return ble_failure_from_agent(error, error_string);
}

} // namespace korvane
