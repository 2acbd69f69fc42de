/*
 * Brings the mocked BlueZ and the loop thread up and down, and gives each test a known adapter.
 * Where a step returns an error text, the steps after it are skipped.
 */
#include "support/ble_test_bed.h"

#include "ble_scanner/ble_session.h"
#include "main/runtime/async_loop.h"
#include "support/loop_probe.h"

namespace korvane::test {

std::optional<QString> BleTestBed::start()
{
    if (auto error = bluez.start())
        return error;
    _loop_thread.emplace(std::chrono::seconds(5));
    return std::nullopt;
}

bool BleTestBed::stop()
{
    // A bed with no loop thread, because start() was not called or failed at the mock, counts as
    // stopped.
    return !_loop_thread || _loop_thread->stop();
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
