#pragma once

#include "main/globals.h"
#include "main/protection.h"
#include "support/ble_test_bed.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace korvane::test {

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

    // What every test leaves behind it: protection off, `adapter` gone, no
    // message waiting, no settings file.
    void end_test(const QString& adapter)
    {
        on_stop_protection();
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
