#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// Why Bluetooth scanning cannot run, one cause each the user can act on.
enum class BleCause {
    adapter_off,
    no_adapter,
    service_gone,      // BlueZ is not running
    refused,           // the service will not discover now (busy, powering up); tried again
    permission_denied,
    unknown,
};

struct BleFailure {
    BleCause cause = BleCause::unknown;
    // What the platform said, for the log; for an unknown cause also shown, as its code.
    QString detail;

    bool operator==(const BleFailure&) const = default;
};

// The failure as the window and the notification show it, after "Bluetooth: ".
// The one place a cause becomes words.
QString ble_failure_text(const BleFailure& failure);

// The failure as the log writes it: the text and what the platform said.
QString ble_failure_log_text(const BleFailure& failure);

// What a D-Bus error from BlueZ means; `name` is the error's name
// (org.bluez.Error.InProgress, org.freedesktop.DBus.Error.ServiceUnknown…).
BleFailure ble_failure_from_dbus(const QString& name, const QString& message);

// What an error of Qt's discovery agent means on its own, by its code.
BleFailure ble_failure_from_agent(int error, const QString& error_string);

// Completion of a scan's start: no failure once it is subscribed.
using BleStartDone = std::function<void(const std::optional<BleFailure>& failure)>;

} // namespace korvane
