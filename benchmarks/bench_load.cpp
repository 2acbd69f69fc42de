// Load benchmark: 200 other devices advertise 10 times a second each while the
// target walks away and back. Measures how long the lock takes after the report
// that qualifies for it, how long the GUI thread stalls, and whether memory
// stays flat. Two drives: the real BLE layer fed by the mocked BlueZ, and the
// scanner's handler fed directly on the background loop at the full rate. Then
// how long after the target falls silent the watchdog locks.

#include "mock_advertisements.h"

#include "ble_scanner/ble_scan.h"
#include "ble_scanner/proximity_scanner.h"
#include "gui/proximity_gui.h"
#include "main/controllers/protection.h"
#include "main/gui_poller.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "support/loop_probe.h"
#include "support/mock_bluez.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace korvane;
using korvane::bench::other_address;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int other_device_count = 200;
constexpr double other_reports_per_second = 10.0;
constexpr double target_reports_per_second = 5.0;
constexpr qint64 total_reports = 100000;
// Memory is compared from here on: the first reports fill caches and queues.
constexpr qint64 warm_reports = 10000;

constexpr double lock_latency_target_ms = 300.0;
constexpr double gui_stall_target_ms = 100.0;
constexpr double memory_growth_target_mb = 2.0;
constexpr int dead_loop_rounds = 3;

const QString adapter = QStringLiteral("hci0");
const QString target_name = QStringLiteral("Tag");
constexpr int threshold = -70;
constexpr int delay_seconds = 3;

QString other_name(int index)
{
    return QStringLiteral("Beacon-%1").arg(index, 3, 10, QLatin1Char('0'));
}

const QString target_address = QStringLiteral("AA:BB:CC:DD:EE:01");

double resident_megabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0;
    long pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double milliseconds_between(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The target's walk: near for 8 s, away for 12 s, over and over. Neighbouring
// reports differ by a dBm, so each one is a change BlueZ passes on.
int target_rssi(double seconds, qint64 index)
{
    const bool away = std::fmod(seconds, 20.0) >= 8.0;
    return (away ? -85 : -55) - int(index % 2);
}

int other_rssi(qint64 index)
{
    return -60 - int(index % 31);
}

// When each report is due: the others round-robin at 2000 a second in all, the
// target at its own pace, both counted from the same start.
class ReportSchedule {
public:
    explicit ReportSchedule(SteadyClock::time_point start)
        : _start(start)
    {
    }
    double seconds() const { return std::chrono::duration<double>(SteadyClock::now() - _start).count(); }
    qint64 others_due() const { return qint64(seconds() * other_device_count * other_reports_per_second); }
    qint64 targets_due() const { return qint64(seconds() * target_reports_per_second) + 1; }

private:
    SteadyClock::time_point _start;
};

// Longest gap between the ticks of a 10 ms timer on the GUI thread.
class GuiStallMeter {
public:
    GuiStallMeter()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _longest_ms = std::max(_longest_ms, double(_since_tick.nsecsElapsed()) / 1e6);
            _since_tick.restart();
        });
    }
    void start()
    {
        _longest_ms = 0.0;
        _since_tick.start();
        _timer.start();
    }
    void stop() { _timer.stop(); }
    double longest_ms() const { return _longest_ms; }

private:
    QTimer _timer;
    QElapsedTimer _since_tick;
    double _longest_ms = 0.0;
};

// What one drive measured.
struct Result {
    QString drive;
    qint64 reports_sent = 0;
    qint64 reports_handled = 0;
    double seconds = 0.0;
    std::vector<double> lock_latencies_ms;
    qint64 target_reports_out_of_step = 0;
    qint64 dead_loops = 0;
    double gui_longest_stall_ms = 0.0;
    double memory_start_mb = 0.0;
    double memory_warm_mb = 0.0;
    double memory_end_mb = 0.0;
    // Calls to the mocked BlueZ answered with an error: reports that never went out.
    qint64 mock_errors = 0;
};

// The protection run under load: the scanner on the loop thread, started and
// stopped by the window's toggle as a user would. Lock callbacks note the time
// and which of the target's reports qualified, then post the locked status as
// the program's own callbacks do (the workstation itself is not locked).
class LoadedProtection {
public:
    void start(const QString& target, int rssi_threshold, double timeout)
    {
        auto* self = this;
        _scanner = std::make_shared<ProximityScanner>(
            target, rssi_threshold, timeout,
            [self](const QString&) { self->note_lock(); },
            [self](const QString&) {
                self->dead_loop_at = SteadyClock::now().time_since_epoch().count();
                ++self->dead_loops;
                gui_queue.put({gui_message::update_live_status, LiveStatus{0.0, 0, true}});
            });
        _scanner->on_rssi_update = [self, rssi_threshold](double smoothed, int current) {
            self->_current_target_index = self->_target_reports_accepted++;
            self->_current_target_rssi = current;
            on_rssi_update_gui(smoothed, current, rssi_threshold);
        };
        started = false;
        {
            std::lock_guard lock(_mutex);
            _locks.clear();
        }
        run_coroutine([self, scanner = _scanner] {
            self->_target_reports_accepted = 0;
            scanner->start([self](const std::optional<BleFailure>& failure) {
                if (failure)
                    std::fprintf(stderr, "scan start failed: %s\n", qUtf8Printable(ble_failure_log_text(*failure)));
                self->started = !failure;
            });
        });
    }
    void stop()
    {
        run_coroutine([scanner = std::move(_scanner)] { scanner->stop([scanner](const std::optional<QString>&) {}); });
    }
    // On the loop thread: the report a drive posts straight to the handler.
    void handle(const BleReport& report)
    {
        ++reports_handled;
        if (_scanner)
            _scanner->detection_callback(report);
    }

    struct Lock {
        SteadyClock::time_point at;
        qint64 target_index = 0;
        int target_rssi = 0;
    };
    std::vector<Lock> locks() const
    {
        std::lock_guard lock(_mutex);
        return _locks;
    }

    std::atomic<bool> started = false;
    std::atomic<qint64> reports_handled = 0;
    std::atomic<qint64> dead_loops = 0;
    // When the last dead loop was reported, as steady clock ticks.
    std::atomic<SteadyClock::rep> dead_loop_at = 0;

private:
    void note_lock()
    {
        {
            std::lock_guard lock(_mutex);
            _locks.push_back({SteadyClock::now(), _current_target_index, _current_target_rssi});
        }
        gui_queue.put({gui_message::update_live_status, LiveStatus{0.0, 0, true}});
    }

    std::shared_ptr<ProximityScanner> _scanner;
    // Loop thread only.
    qint64 _target_reports_accepted = 0;
    qint64 _current_target_index = 0;
    int _current_target_rssi = 0;
    mutable std::mutex _mutex;
    std::vector<Lock> _locks;
};

// What a sending thread recorded of the target's reports: when each was sent.
struct SentTargets {
    std::vector<SteadyClock::time_point> at;
    std::vector<int> rssi;
};

// Runs `send(name_index, rssi)` on its own thread on the schedule until
// total_reports are out (index -1 is the target), taking RSS samples as it
// goes. `may_send_other` holds the others back while the peer is behind; the
// target's reports keep their pace regardless.
template <typename Send, typename MaySendOther>
class Sender {
public:
    Sender(Send send, MaySendOther may_send_other, std::function<qint64()> handled)
        : _send(std::move(send))
        , _may_send_other(std::move(may_send_other))
        , _handled(std::move(handled))
    {
    }

    void run(Result& result, SentTargets& targets)
    {
        const ReportSchedule schedule(SteadyClock::now());
        qint64 others_sent = 0;
        qint64 targets_sent = 0;
        bool warm_sampled = false;
        while (others_sent + targets_sent < total_reports) {
            while (targets_sent < schedule.targets_due()) {
                const int rssi = target_rssi(schedule.seconds(), targets_sent);
                targets.at.push_back(SteadyClock::now());
                targets.rssi.push_back(rssi);
                _send(-1, rssi);
                ++targets_sent;
            }
            const qint64 others_due = std::min(schedule.others_due(), total_reports - targets_sent);
            while (others_sent < others_due && _may_send_other()) {
                _send(int(others_sent % other_device_count), other_rssi(others_sent));
                ++others_sent;
            }
            if (!warm_sampled && _handled() >= warm_reports) {
                result.memory_warm_mb = resident_megabytes();
                warm_sampled = true;
            }
            std::this_thread::sleep_for(200us);
        }
        result.reports_sent = others_sent + targets_sent;
        result.seconds = schedule.seconds();
    }

private:
    Send _send;
    MaySendOther _may_send_other;
    std::function<qint64()> _handled;
};

// Runs `work` on a thread of its own while the GUI thread keeps running its events.
void run_beside_gui(std::function<void()> work)
{
    QEventLoop waiting;
    std::unique_ptr<QThread> thread(QThread::create(std::move(work)));
    QObject::connect(thread.get(), &QThread::finished, &waiting, &QEventLoop::quit, Qt::QueuedConnection);
    thread->start();
    waiting.exec();
    thread->wait();
}

// Lets the GUI thread run its events for a while.
void spin_gui(std::chrono::milliseconds duration)
{
    QEventLoop waiting;
    QTimer::singleShot(duration, &waiting, &QEventLoop::quit);
    waiting.exec();
}

// Waits, serving GUI events, until `done` or the bound passes.
bool spin_gui_until(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    const auto deadline = SteadyClock::now() + bound;
    while (!done()) {
        if (SteadyClock::now() > deadline)
            return false;
        spin_gui(10ms);
    }
    return true;
}

class Bench {
public:
    Bench(gui::ProximityGUI& window, LoadedProtection& protection)
        : _window(window)
        , _protection(protection)
    {
    }

    // Presses the toggle on, runs `drive` beside the GUI and presses it off.
    Result measure(const QString& drive_name, const std::function<void(Result&, SentTargets&)>& drive)
    {
        Result result;
        result.drive = drive_name;
        SentTargets targets;
        _protection.reports_handled = 0;
        _protection.dead_loops = 0;
        _window._toggle_protection();
        if (!spin_gui_until([this] { return _protection.started.load(); }, 10s)) {
            std::fprintf(stderr, "%s: the scan did not start\n", qUtf8Printable(drive_name));
            return result;
        }
        spin_gui(500ms);
        result.memory_start_mb = resident_megabytes();
        _stall.start();
        run_beside_gui([&] { drive(result, targets); });
        // What is still on its way is handled before the end is measured.
        qint64 handled = -1;
        while (handled != _protection.reports_handled.load()) {
            handled = _protection.reports_handled.load();
            spin_gui(300ms);
        }
        result.reports_handled = handled;
        _stall.stop();
        result.gui_longest_stall_ms = _stall.longest_ms();
        result.memory_end_mb = resident_megabytes();
        result.dead_loops = _protection.dead_loops.load();
        _window._toggle_protection();
        spin_gui(300ms);

        for (const auto& lock : _protection.locks()) {
            const auto index = std::size_t(lock.target_index);
            if (index >= targets.at.size() || targets.rssi[index] != lock.target_rssi) {
                ++result.target_reports_out_of_step;
                continue;
            }
            result.lock_latencies_ms.push_back(milliseconds_between(targets.at[index], lock.at));
        }
        return result;
    }

    // Seconds from the target's last report to the watchdog's lock, `count`
    // times: the target advertises for a second, then goes silent.
    std::vector<double> measure_dead_loops(int count)
    {
        std::vector<double> seconds;
        _window._toggle_protection();
        if (!spin_gui_until([this] { return _protection.started.load(); }, 10s)) {
            std::fprintf(stderr, "dead loop: the scan did not start\n");
            return seconds;
        }
        for (int round = 0; round < count; ++round) {
            const qint64 dead_loops_before = _protection.dead_loops.load();
            SteadyClock::time_point last_report;
            for (int report = 0; report < int(target_reports_per_second); ++report) {
                last_report = SteadyClock::now();
                run_coroutine([this, rssi = -55 - report % 2] { _protection.handle({target_name, rssi}); });
                spin_gui(std::chrono::milliseconds(int(1000 / target_reports_per_second)));
            }
            if (!spin_gui_until([&] { return _protection.dead_loops.load() > dead_loops_before; }, 15s)) {
                std::fprintf(stderr, "dead loop: the watchdog did not lock\n");
                break;
            }
            const SteadyClock::time_point locked{SteadyClock::duration(_protection.dead_loop_at.load())};
            seconds.push_back(std::chrono::duration<double>(locked - last_report).count());
        }
        _window._toggle_protection();
        spin_gui(300ms);
        return seconds;
    }

private:
    gui::ProximityGUI& _window;
    LoadedProtection& _protection;
    GuiStallMeter _stall;
};

// Through D-Bus to the mocked BlueZ, which turns each property change into an
// advertisement that the real BLE layer reports; the others wait while the mock
// is behind.
void drive_mock_bluez(Result& result, SentTargets& targets, const std::function<qint64()>& handled)
{
    std::optional<bench::MockAdvertisements> advertisements(
        QDBusConnection::connectToBus(QString::fromUtf8(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")),
                                      QStringLiteral("bench-driver")));
    const auto send = [&](int index, int rssi) {
        advertisements->send(bench::device_path(adapter, index < 0 ? target_address : other_address(index)), rssi);
    };
    Sender sender(send, [&] { return advertisements->may_send(); }, handled);
    sender.run(result, targets);
    advertisements->finish();
    result.mock_errors = advertisements->errors();
    advertisements.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-driver"));
}

// Straight to the scanner's handler on the loop thread, one run_coroutine per report.
void drive_direct(Result& result, SentTargets& targets, LoadedProtection& protection)
{
    const auto send = [&](int index, int rssi) {
        BleReport report{index < 0 ? target_name : other_name(index), rssi};
        run_coroutine([&protection, report = std::move(report)] { protection.handle(report); });
    };
    Sender sender(send, [] { return true; }, [&] { return protection.reports_handled.load(); });
    sender.run(result, targets);
}

bool print_result(const Result& result)
{
    bool all_met = true;
    const auto verdict = [&](bool met) {
        all_met = all_met && met;
        return met ? "PASS" : "MISS";
    };
    std::printf("== %s\n", qUtf8Printable(result.drive));
    const double rate = result.seconds > 0 ? double(result.reports_sent) / result.seconds : 0.0;
    std::printf("  reports: %lld sent in %.1f s (%.0f/s, schedule %.0f/s), %lld reached the handler\n",
                static_cast<long long>(result.reports_sent), result.seconds, rate,
                other_device_count * other_reports_per_second + target_reports_per_second,
                static_cast<long long>(result.reports_handled));
    if (result.drive.startsWith(QStringLiteral("real BLE layer")))
        std::printf("  calls the mocked BlueZ answered with an error: %lld (target 0): %s\n",
                    static_cast<long long>(result.mock_errors), verdict(result.mock_errors == 0));
    const auto& latencies = result.lock_latencies_ms;
    const double worst = latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    const double p99 = sorted.empty() ? 0.0 : sorted[(sorted.size() * 99 + 99) / 100 - 1];
    std::printf("  lock latency after the qualifying report: worst %.1f ms, p99 %.1f ms, median %.1f ms over %zu locks"
                " (target <= %.0f ms, at least one lock): %s\n",
                worst, p99, median, latencies.size(), lock_latency_target_ms,
                verdict(!latencies.empty() && worst <= lock_latency_target_ms && result.target_reports_out_of_step == 0));
    if (result.target_reports_out_of_step > 0)
        std::printf("  locks whose qualifying report could not be matched (target reports lost): %lld\n",
                    static_cast<long long>(result.target_reports_out_of_step));
    std::printf("  dead loops while the target kept advertising: %lld (target 0): %s\n",
                static_cast<long long>(result.dead_loops), verdict(result.dead_loops == 0));
    std::printf("  GUI thread longest gap between 10 ms ticks: %.1f ms (target <= %.0f ms): %s\n",
                result.gui_longest_stall_ms, gui_stall_target_ms, verdict(result.gui_longest_stall_ms <= gui_stall_target_ms));
    const double growth = result.memory_end_mb - result.memory_warm_mb;
    std::printf("  RSS: %.1f MB at the start, %.1f MB after %lld reports, %.1f MB after %lld;"
                " growth once warm %.2f MB (target < %.0f MB): %s\n",
                result.memory_start_mb, result.memory_warm_mb, static_cast<long long>(warm_reports),
                result.memory_end_mb, static_cast<long long>(result.reports_handled), growth,
                memory_growth_target_mb, verdict(result.memory_warm_mb > 0 && growth < memory_growth_target_mb));
    std::fflush(stdout);
    return all_met;
}

bool prepare_mock_bluez(test::MockBluez& bluez)
{
    std::optional<QString> error = bluez.start();
    if (!error)
        error = bluez.add_adapter(adapter);
    if (!error)
        error = bluez.add_device(adapter, target_address, target_name);
    if (!error)
        error = bluez.set_rssi(adapter, target_address, 0);
    for (int index = 0; !error && index < other_device_count; ++index) {
        error = bluez.add_device(adapter, other_address(index), other_name(index));
        if (!error)
            error = bluez.set_rssi(adapter, other_address(index), 0);
    }
    if (error)
        std::fprintf(stderr, "mocked BlueZ: %s\n", qUtf8Printable(*error));
    return !error;
}

bool silence_mock_bluez(test::MockBluez& bluez)
{
    std::optional<QString> error = bluez.set_rssi(adapter, target_address, 0);
    for (int index = 0; !error && index < other_device_count; ++index)
        error = bluez.set_rssi(adapter, other_address(index), 0);
    if (error)
        std::fprintf(stderr, "mocked BlueZ: %s\n", qUtf8Printable(*error));
    return !error;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Started before Qt Bluetooth first looks for the system bus.
    test::MockBluez bluez;
    const bool mock_ready = prepare_mock_bluez(bluez);
    LoopThread loop_thread(5s);

    LoadedProtection protection;
    QPointer<gui::ProximityGUI> window = new gui::ProximityGUI(
        [&](const Settings& settings) { protection.start(settings.target, settings.threshold, settings.timeout); },
        [&] { protection.stop(); }, [] {});
    window->apply_settings(Settings{target_name, threshold, double(delay_seconds)});
    window->show();
    app_gui.store(window.data());
    start_gui_polling();

    // Both drives by default; "mock" or "direct" runs one.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool run_mock = arguments.isEmpty() || arguments.contains(QStringLiteral("mock"));
    const bool run_direct = arguments.isEmpty() || arguments.contains(QStringLiteral("direct"));
    const bool run_dead = arguments.isEmpty() || arguments.contains(QStringLiteral("dead"));

    Bench bench(*window, protection);
    bool all_met = mock_ready;
    if (mock_ready && run_mock) {
        // The BLE layer's own subscription counts every report that reaches it.
        std::unique_ptr<BleScan> counter;
        test::on_loop([&] {
            counter = std::make_unique<BleScan>([&protection](const BleReport&) { ++protection.reports_handled; });
            counter->start({});
        });
        all_met = print_result(bench.measure(QStringLiteral("real BLE layer, mocked BlueZ over D-Bus"),
                                             [&](Result& result, SentTargets& targets) {
                                                 drive_mock_bluez(result, targets, [&] { return protection.reports_handled.load(); });
                                             }))
            && all_met;
        test::on_loop([&] {
            counter->stop({});
            counter.reset();
        });
        // Out of range again, so that the next scan's start does not replay them as reports.
        all_met = silence_mock_bluez(bluez) && all_met;
    }
    if (mock_ready && run_direct) {
        all_met = print_result(bench.measure(QStringLiteral("scanner handler on the loop thread, reports through run_coroutine"),
                                             [&](Result& result, SentTargets& targets) { drive_direct(result, targets, protection); }))
            && all_met;
    }

    if (mock_ready && run_dead) {
        std::vector<double> seconds = bench.measure_dead_loops(dead_loop_rounds);
        std::sort(seconds.begin(), seconds.end());
        const bool met = int(seconds.size()) == dead_loop_rounds && seconds.front() > 6.0 && seconds.back() <= 7.5;
        std::printf("== dead loop, the target silent after a second of reports\n"
                    "  lock after the last report: min %.2f s, median %.2f s, max %.2f s over %zu"
                    " (target over 6 s, at most 7.5 s): %s\n",
                    seconds.empty() ? 0.0 : seconds.front(), seconds.empty() ? 0.0 : seconds[seconds.size() / 2],
                    seconds.empty() ? 0.0 : seconds.back(), seconds.size(), met ? "PASS" : "MISS");
        std::fflush(stdout);
        all_met = met && all_met;
    }

    app_gui.store(nullptr);
    delete window.data();
    loop_thread.stop();
    std::printf("%s\n", all_met ? "all targets met" : "some targets missed");
    return all_met ? 0 : 1;
}
