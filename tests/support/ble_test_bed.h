#pragma once

#include "main/runtime/async_loop.h"
#include "support/mock_bluez.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>

namespace korvane::test {

// The adapter the Bluetooth tests give the mocked BlueZ, and the device they listen for.
inline const QString adapter = QStringLiteral("hci0");
inline const QString tag_address = QStringLiteral("AA:BB:CC:DD:EE:01");
inline const QString tag_name = QStringLiteral("Tag");

// What every test of the Bluetooth path shares: BlueZ mocked on a private
// system bus and the real background loop thread, where Qt Bluetooth runs.
class BleTestBed {
public:
    // Starts the mock before the loop, since Qt Bluetooth binds to the bus on first use.
    // Returns what failed, or nothing.
    std::optional<QString> start();
    // Stops the loop within a bound; false when its thread did not end.
    bool stop();

    // How soon the shared session tries again after a lost scan (3 s in the program).
    bool set_retry_interval(std::chrono::milliseconds interval);
    // `adapter` afresh, whatever the test before left of it, knowing `devices`
    // (address, name) from an earlier scan and not in range now.
    std::optional<QString> reset_adapter(const QList<std::pair<QString, QString>>& devices);

    MockBluez bluez;

private:
    // Held as main() holds it; one that could not be joined ends the test
    // process as failed when the bed goes.
    std::optional<LoopThread> _loop_thread;
};

} // namespace korvane::test
