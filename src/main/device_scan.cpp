#include "main/device_scan.h"

#include "ble_scanner/ble_scan.h"
#include "common/log.h"
#include "main/async_loop.h"
#include "main/globals.h"

#include <algorithm>
#include <set>

namespace korvane {

QStringList sorted_device_names(const QList<BleReport>& seen)
{
    // Code point order, not UTF-16 unit order: a character beyond the basic
    // plane sorts after every character inside it.
    std::set<QList<uint>> names;
    for (const BleReport& report : seen) {
        if (!report.name.isEmpty())
            names.insert(report.name.toUcs4());
    }
    QStringList sorted;
    for (const auto& name : names)
        sorted << QString::fromUcs4(reinterpret_cast<const char32_t*>(name.constData()), name.size());
    return sorted;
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
            gui_queue.put({gui_message::update_devices, sorted_device_names(seen)});
        });
    });
}

void on_scan_requested()
{
    request_device_scan(DEVICE_SCAN_DURATION);
}

} // namespace korvane
