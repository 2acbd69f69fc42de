/*
 * Runs a timed Bluetooth discovery and turns its outcome into messages on gui_queue. On success
 * the reports go through found_devices, whose result feeds both the map of paired addresses and
 * the sorted list of names. On failure the reason is logged and posted, followed by an empty list.
 * The two helpers work on their arguments alone and share no state.
 */
#include "main/controllers/device_scan.h"

#include "ble_scanner/ble_scan.h"
#include "common/log.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"

#include <algorithm>
#include <set>

namespace korvane {

QStringList sorted_device_names(const QList<BleReport>& seen)
{
    // Code point order, not UTF-16 unit order: a character beyond the basic
    // plane sorts after every character inside it.
    std::set<QList<uint>> names;
    // The set both sorts and removes duplicates: reports named B, A, B and one without a name give
    // A, B.
    for (const BleReport& report : seen) {
        if (!report.name.isEmpty())
            names.insert(report.name.toUcs4());
    }
    QStringList sorted;
    for (const auto& name : names)
        sorted << QString::fromUcs4(reinterpret_cast<const char32_t*>(name.constData()), name.size());
    return sorted;
}

QHash<QString, QString> paired_addresses(const QList<FoundDevice>& found)
{
    QHash<QString, QString> paired;
    for (const FoundDevice& device : found) {
        // Without the contains check, insert would overwrite the entry, and the last device of a
        // name would win instead of the first.
        if (device.paired && !device.name.isEmpty() && !paired.contains(device.name))
            paired.insert(device.name, radio_text(device.radio));
    }
    return paired;
}

void request_device_scan(std::chrono::milliseconds duration)
{
    run_coroutine([duration] {
        discover_devices(duration, [](const std::optional<BleFailure>& failure, const QList<BleReport>& seen) {
            if (failure) {
                log_line(QStringLiteral("Scan error: ") + ble_failure_log_text(*failure));
                // The window says why beside the list, which stays empty.
                gui_queue.put({gui_message::device_scan_failed, ble_failure_text(*failure)});
                gui_queue.put({gui_message::update_devices, QStringList()});
                return;
            }
            const QList<FoundDevice> found = found_devices(seen);
            QList<BleReport> named;
            // sorted_device_names reads nothing but each report's name, so the 0 never reaches the
            // list.
            for (const FoundDevice& device : found)
                named.append({device.name, 0, device.radio});
            gui_queue.put({gui_message::paired_devices, PairedDevices{paired_addresses(found)}});
            gui_queue.put({gui_message::update_devices, sorted_device_names(named)});
        });
    });
}

void on_scan_requested()
{
    request_device_scan(DEVICE_SCAN_DURATION);
}

} // namespace korvane
