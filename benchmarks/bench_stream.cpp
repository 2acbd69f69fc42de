// The advertisement stream every program in a benchmark run hears: property
// changes sent to the mocked BlueZ on the bus in DBUS_SYSTEM_BUS_ADDRESS, which
// turns each into an advertisement. The other devices round-robin at their
// rate in all, the target keeps its own pace, both counted from one start.
//
//   bench_stream SECONDS OTHERS OTHER_RATE TARGET_RATE
//
// The devices must exist already: the others as 10:00:00:00:HH:LL (HHLL the
// index), the target as AA:BB:CC:DD:EE:01 on hci0. The target stays near
// (-55 and -56 dBm by turns, each report a change BlueZ passes on). Prints
// "others N targets M seconds S errors E" when done, E the calls the mock
// answered with an error.

#include "mock_advertisements.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using korvane::bench::device_path;
using korvane::bench::other_address;
using SteadyClock = std::chrono::steady_clock;

const QString adapter = QStringLiteral("hci0");

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: bench_stream SECONDS OTHERS OTHER_RATE TARGET_RATE\n");
        return 2;
    }
    const double seconds = arguments[1].toDouble();
    const int others = arguments[2].toInt();
    const double other_rate = arguments[3].toDouble();
    const double target_rate = arguments[4].toDouble();

    auto bus = QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")),
                                             QStringLiteral("bench-stream"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "bench_stream: no bus: %s\n", qUtf8Printable(bus.lastError().message()));
        return 1;
    }
    std::vector<QString> other_paths;
    for (int index = 0; index < others; ++index)
        other_paths.push_back(device_path(adapter, other_address(index)));
    const QString target_path = device_path(adapter, QStringLiteral("AA:BB:CC:DD:EE:01"));

    korvane::bench::MockAdvertisements advertisements(bus);

    const auto start = SteadyClock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };
    qint64 others_sent = 0;
    qint64 targets_sent = 0;
    for (double now = elapsed(); now < seconds; now = elapsed()) {
        while (target_rate > 0 && targets_sent < qint64(now * target_rate) + 1) {
            advertisements.send(target_path, -55 - int(targets_sent % 2));
            ++targets_sent;
        }
        const qint64 others_due = others > 0 ? qint64(now * other_rate * others) : 0;
        while (others_sent < others_due && advertisements.may_send()) {
            advertisements.send(other_paths[std::size_t(others_sent % others)], -60 - int(others_sent % 31));
            ++others_sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = elapsed();
    advertisements.finish();
    std::printf("others %lld targets %lld seconds %.3f errors %lld\n", static_cast<long long>(others_sent),
                static_cast<long long>(targets_sent), took, static_cast<long long>(advertisements.errors()));
    return 0;
}
