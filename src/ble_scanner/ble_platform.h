#pragma once

#include <QString>

#include <functional>

class QObject;

namespace korvane {

// What the platform's Bluetooth backend needs before the first discovery agent
// is made, so that every advertisement reaches the session.
void prepare_ble_platform();

// What the session is told about the platform's Bluetooth service.
struct BleServiceEvents {
    // The service went away, and every running scan with it; `reason` is for the user.
    std::function<void(const QString& reason)> gone;
    // The service, or an adapter of it, has become usable: a start may work now.
    std::function<void()> ready;
};

// Watches the Bluetooth service where it is a process of its own that can stop
// and come back. The watch is a child of `parent` and calls back on its thread.
// Returns null where there is no such service to watch.
QObject* watch_ble_service(QObject* parent, BleServiceEvents events);

// Watches the power of the adapter a discovery agent made now scans on, which
// Qt's agent does not report switched off under it: `switched_off` runs when
// it is. The watch is a child of `parent` and calls back on its thread.
void watch_adapter_power(QObject* parent, std::function<void()> switched_off);

} // namespace korvane
