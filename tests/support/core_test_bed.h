#pragma once

#include "ble_scanner/proximity_scanner.h"
#include "main/controllers/protection.h"
#include "main/runtime/globals.h"
#include "support/ble_test_bed.h"
#include "support/log_capture.h"
#include "support/loop_probe.h"
#include "system_controller/lock_worker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace korvane::test {

// The device the core's end-to-end tests protect, advertising as "Phone".
inline const QString phone_address = QStringLiteral("11:22:33:44:55:66");

// The current scanner has started: its scan runs and its watchdog is armed.
inline bool protection_running()
{
    return read_on_loop<bool>([] {
        auto current = scanner.load();
        return current && current->watchdog_task != nullptr;
    }).value_or(false);
}

// What the application core's Bluetooth tests share: the BLE test bed, a
// temporary working directory for "config.json", and the log captured.
class CoreTestBed : public BleTestBed {
public:
    std::optional<QString> start()
    {
        if (!_workdir.isValid())
            return QStringLiteral("no temporary working directory: ") + _workdir.errorString();
        _previous_dir = QDir::currentPath();
        QDir::setCurrent(_workdir.path());
        log.emplace();
        return BleTestBed::start();
    }

    // Stops the loop within a bound; false when its thread did not end.
    bool stop()
    {
        const bool joined = BleTestBed::stop();
        log.reset();
        QDir::setCurrent(_previous_dir);
        return joined;
    }

    // What every test leaves behind it: protection off, no lock attempt whose
    // outcome would reach the next test's window, `adapter` gone, no message
    // waiting, no settings file.
    void end_test(const QString& adapter)
    {
        on_stop_protection();
        lock_worker().stop(std::chrono::seconds(5));
        while (gui_queue.take()) {
        }
        bluez.remove_adapter(adapter);
        QFile::remove(QStringLiteral("config.json"));
    }

    std::optional<LogCapture> log;

private:
    QTemporaryDir _workdir;
    QString _previous_dir;
};

} // namespace korvane::test
