#include "support/ble_test_bed.h"

#include "ble_scanner/ble_session.h"
#include "main/async_loop.h"
#include "support/loop_probe.h"

#include <QDeadlineTimer>
#include <QThread>

namespace korvane::test {

std::optional<QString> BleTestBed::start()
{
    if (auto error = bluez.start())
        return error;
    launch_async_loop();
    QDeadlineTimer deadline(5000);
    while (!async_loop() && !deadline.hasExpired())
        QThread::msleep(1);
    if (!async_loop())
        return QStringLiteral("the background loop did not start");
    return std::nullopt;
}

bool BleTestBed::stop()
{
    return shutdown_async_loop(std::chrono::seconds(5));
}

bool BleTestBed::set_retry_interval(std::chrono::milliseconds interval)
{
    return on_loop([interval] { BleSession::instance()->set_retry_interval(interval); });
}

std::optional<QString> BleTestBed::reset_adapter(const QList<std::pair<QString, QString>>& devices)
{
    bluez.remove_adapter(adapter); // fails when no adapter is there
    if (auto error = bluez.add_adapter(adapter))
        return error;
    for (const auto& [address, name] : devices) {
        if (auto error = bluez.add_device(adapter, address, name))
            return error;
        if (auto error = bluez.set_rssi(adapter, address, 0))
            return error;
    }
    return std::nullopt;
}

} // namespace korvane::test
