/*
 * Turns D-Bus error names and the discovery agent's error codes into one BleFailure, and a
 * BleFailure into Polish text for the user or the log. Both translators keep the platform's own
 * words in the detail beside a known cause, but only a short code beside an unknown one, because
 * the user-facing text prints the detail in just that case. Nothing here holds state, so the calls
 * need no order.
 */
#include "ble_scanner/ble_failure.h"

#include <QBluetoothDeviceDiscoveryAgent>

namespace korvane {

QString ble_failure_text(const BleFailure& failure)
{
    switch (failure.cause) {
    case BleCause::adapter_off:
        return QStringLiteral("adapter jest wyłączony");
    case BleCause::no_adapter:
        return QStringLiteral("nie znaleziono adaptera");
    case BleCause::service_gone:
        return QStringLiteral("usługa BlueZ nie działa");
    case BleCause::refused:
        return QStringLiteral("BlueZ odmawia skanowania, ponawiam próby");
    case BleCause::permission_denied:
        return QStringLiteral("brak uprawnień do skanowania");
    // Leaves the switch for the return below, which a value outside the enum reaches too.
    case BleCause::unknown:
        break;
    }
    return QStringLiteral("nieznany błąd (%1)").arg(failure.detail);
}

QString ble_failure_log_text(const BleFailure& failure)
{
    // The text of an unknown cause already contains the detail, and an empty detail would leave
    // bare "()" behind.
    if (failure.cause == BleCause::unknown || failure.detail.isEmpty())
        return ble_failure_text(failure);
    // One arg call fills both places in a single pass, so a "%1" inside the detail stays as it is.
    return QStringLiteral("%1 (%2)").arg(ble_failure_text(failure), failure.detail);
}

BleFailure ble_failure_from_dbus(const QString& name, const QString& message)
{
    const QString detail = message.isEmpty() ? name : name + QStringLiteral(": ") + message;
    // BlueZ answers these while it cannot discover now: another session is
    // starting or running, the adapter is powering up, the controller failed.
    if (name == u"org.bluez.Error.InProgress" || name == u"org.bluez.Error.NotReady"
        || name == u"org.bluez.Error.Failed" || name == u"org.bluez.Error.Busy")
        return {BleCause::refused, detail};
    if (name == u"org.bluez.Error.NotAuthorized" || name == u"org.bluez.Error.NotPermitted"
        || name == u"org.freedesktop.DBus.Error.AccessDenied")
        return {BleCause::permission_denied, detail};
    // NoReply counts here too, so a call that merely timed out reads as the service being gone.
    if (name == u"org.freedesktop.DBus.Error.ServiceUnknown" || name == u"org.freedesktop.DBus.Error.NameHasNoOwner"
        || name == u"org.freedesktop.DBus.Error.NoReply" || name == u"org.freedesktop.DBus.Error.Disconnected"
        || name == u"org.freedesktop.DBus.Error.NoServer")
        return {BleCause::service_gone, detail};
    // The adapter went between finding it and asking it.
    if (name == u"org.freedesktop.DBus.Error.UnknownObject" || name == u"org.freedesktop.DBus.Error.UnknownMethod"
        || name == u"org.bluez.Error.NoSuchAdapter")
        return {BleCause::no_adapter, detail};
    // The message is dropped, even for the log: only the error's name is kept as the code.
    return {BleCause::unknown, name};
}

BleFailure ble_failure_from_agent(int error, const QString& error_string)
{
    switch (static_cast<QBluetoothDeviceDiscoveryAgent::Error>(error)) {
    case QBluetoothDeviceDiscoveryAgent::PoweredOffError:
        return {BleCause::adapter_off, error_string};
    case QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError:
        return {BleCause::no_adapter, error_string};
    case QBluetoothDeviceDiscoveryAgent::MissingPermissionsError:
        return {BleCause::permission_denied, error_string};
    default:
        break;
    }
    // Code 100, for example, ends up as "nieznany błąd (100)"; error_string is not kept.
    return {BleCause::unknown, QString::number(error)};
}

} // namespace korvane
