#include "support/ble_test_bed.h"

#include "ble_scanner/ble_session.h"
#include "main/async_loop.h"
#include "support/loop_probe.h"

#include <QDeadlineTimer>
#include <QThread>

namespace korvane::test {

bool BleTestBed::start(QString* error)
{
    if (!bluez.start(error))
        return false;
    launch_async_loop();
    QDeadlineTimer deadline(5000);
    while (!async_loop() && !deadline.hasExpired())
        QThread::msleep(1);
    if (!async_loop()) {
        *error = QStringLiteral("the background loop did not start");
        return false;
    }
    return true;
}

bool BleTestBed::stop()
{
    return shutdown_async_loop(std::chrono::seconds(5));
}

bool BleTestBed::set_retry_interval(std::chrono::milliseconds interval)
{
    return on_loop([interval] { BleSession::instance()->set_retry_interval(interval); });
}

bool BleTestBed::reset_adapter(const QList<std::pair<QString, QString>>& devices, QString* error)
{
    QString absent;
    bluez.remove_adapter(adapter, &absent); // fails when no adapter is there
    if (!bluez.add_adapter(adapter, error))
        return false;
    for (const auto& [address, name] : devices) {
        if (!bluez.add_device(adapter, address, name, error) || !bluez.set_rssi(adapter, address, 0, error))
            return false;
    }
    return true;
}

} // namespace korvane::test
