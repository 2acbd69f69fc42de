#pragma once

#include "ble_scanner/ble_failure.h"
#include "ble_scanner/ble_scan.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// What the platform's Bluetooth backend needs before the first discovery agent
// is made, so that every advertisement reaches the session.
void prepare_ble_platform();

// What the session is told about the platform's Bluetooth service.
struct BleServiceEvents {
    // The service went away, and every running scan with it.
    std::function<void(const BleFailure& failure)> gone;
    // The service, or an adapter of it, has become usable: a start may work now.
    std::function<void()> ready;
};

// Watches the Bluetooth service where it is a process of its own that can stop
// and come back. The watch is a child of `parent` and calls back on its thread.
// Returns null where there is no such service to watch.
QObject* watch_ble_service(QObject* parent, BleServiceEvents events);

class DiscoveryHold;

// What a discovery hold tells the session, on the parent's thread and never
// from inside hold_discovery itself.
struct DiscoveryHoldEvents {
    // Once: discovery runs (no failure), or it will not now.
    std::function<void(const std::optional<BleFailure>& failure)> answered;
    // After a run was granted: it stopped under the hold (adapter switched off
    // or removed, the service ended discovery).
    std::function<void(const BleFailure& failure)> lost;
};

// Asks the platform to discover before the session's agent starts, and keeps
// discovery asked for while the hold lives: where the agent does not tell
// that the service refused or stopped it, the hold finds out.
class DiscoveryHold : public QObject {
public:
    using QObject::QObject;
    // Gives up what the hold asked for, at once; it tells nothing more after.
    // Deleting the hold releases it too.
    virtual void release() = 0;
};

// A child of `parent`, asking at once.
DiscoveryHold* hold_discovery(QObject* parent, DiscoveryHoldEvents events);

// What stands behind an error Qt's agent reported: where the platform can
// tell more than the agent's code (the adapter gone or off), it does.
BleFailure explain_agent_error(int error, const QString& error_string);

// The radios among `radios` that the adapter has paired with. Loop thread.
QList<BleRadio> paired_radios(const QList<BleRadio>& radios);

} // namespace korvane
