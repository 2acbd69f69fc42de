#pragma once

#include "main/app.h"
#include "main/async_loop.h"
#include "main/protection.h"
#include "support/log_capture.h"
#include "support/mock_bluez.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <optional>

namespace korvane::test {

// What the application core's Bluetooth tests share: a mocked BlueZ, the real
// background loop, a temporary working directory for "config.json", and the
// log captured.
class CoreTestBed {
public:
    // Starts the mock before the loop, since Qt Bluetooth binds to the bus on first use.
    bool start(QString* error)
    {
        if (!bluez.start(error))
            return false;
        if (!_workdir.isValid()) {
            *error = QStringLiteral("no temporary working directory: ") + _workdir.errorString();
            return false;
        }
        _previous_dir = QDir::currentPath();
        QDir::setCurrent(_workdir.path());
        log.emplace();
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

    // Stops the loop within a bound; false when its thread did not end.
    bool stop()
    {
        const bool joined = shutdown_async_loop(std::chrono::seconds(5));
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
        QString error;
        bluez.remove_adapter(adapter, &error);
        QFile::remove(QStringLiteral("config.json"));
    }

    MockBluez bluez;
    std::optional<LogCapture> log;

private:
    QTemporaryDir _workdir;
    QString _previous_dir;
};

} // namespace korvane::test
