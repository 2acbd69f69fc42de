// The BLE layer through real Qt Bluetooth against a mocked BlueZ, run on the
// real background loop thread.

#include "ble_scanner/ble_scan.h"
#include "ble_scanner/ble_session.h"
#include "main/async_loop.h"
#include "support/ble_test_bed.h"
#include "support/locked_list.h"
#include "support/loop_probe.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

// Its RSSI changes mark a point in the report stream: once a handle has heard
// it, it has heard everything that came before.
const QString sentinel_address = QStringLiteral("AA:BB:CC:DD:EE:0F");
const QString sentinel_name = QStringLiteral("Sentinel");
const QString other_address = QStringLiteral("AA:BB:CC:DD:EE:03");
const QString bluez_gone = QStringLiteral("usługa BlueZ nie działa");

// What one handle heard: written on the loop thread, read by the test.
class Heard {
public:
    void add_report(const BleReport& report) { _reports.append(report); }
    void add_loss(const QString& error) { _losses.append(error); }
    void add_start_result(const std::optional<QString>& error) { _start_results.append(error.value_or(QString())); }
    QList<BleReport> reports() const { return _reports.values(); }
    QList<int> rssi_of(const QString& name) const
    {
        QList<int> values;
        for (const auto& report : reports()) {
            if (report.name == name)
                values.append(report.rssi);
        }
        return values;
    }
    bool heard(const QString& name, int rssi) const { return rssi_of(name).contains(rssi); }
    QStringList losses() const { return _losses.values(); }
    // One entry per completed start: empty on success, else the error.
    QStringList start_results() const { return _start_results.values(); }

private:
    test::LockedList<BleReport> _reports;
    test::LockedList<QString> _losses;
    test::LockedList<QString> _start_results;
};

struct Subscriber {
    Heard heard;
    // Made, used and destroyed on the loop thread only.
    std::unique_ptr<BleScan> scan;
};

// What one timed discovery handed over.
class DiscoveryResult {
public:
    void set(const std::optional<QString>& error, const QList<BleReport>& seen)
    {
        std::lock_guard lock(_mutex);
        ++_calls;
        _error = error;
        _seen = seen;
    }
    int calls() const
    {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    std::optional<QString> error() const
    {
        std::lock_guard lock(_mutex);
        return _error;
    }
    bool saw(const QString& name, int rssi) const
    {
        std::lock_guard lock(_mutex);
        return std::any_of(_seen.begin(), _seen.end(), [&](const BleReport& report) {
            return report.name == name && report.rssi == rssi;
        });
    }

private:
    mutable std::mutex _mutex;
    int _calls = 0;
    std::optional<QString> _error;
    QList<BleReport> _seen;
};

void discover(std::chrono::milliseconds duration, std::shared_ptr<DiscoveryResult> result)
{
    discover_devices(duration, [result](const std::optional<QString>& error,
                                        const QList<BleReport>& seen) { result->set(error, seen); });
}

} // namespace

class TestBleScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void one_report_per_rssi_change();
    void cached_devices_without_rssi_are_not_delivered();
    void out_of_range_rssi_is_no_measurement_data();
    void out_of_range_rssi_is_no_measurement();
    void device_names_data();
    void device_names();
    void two_subscribers_share_the_scan();
    void handler_may_end_its_own_scan();
    void start_fails_without_a_usable_adapter_data();
    void start_fails_without_a_usable_adapter();
    void lost_scan_is_told_and_resumes_data();
    void lost_scan_is_told_and_resumes();
    void timed_discovery_collects_its_window();
    void bluez_restart_resumes_scanning();
    // Ends the loop thread: keep it last.
    void ending_the_loop_ends_discovery();

private:
    Subscriber* subscribe();
    void unsubscribe(Subscriber* subscriber);
    bool is_subscribed(Subscriber* subscriber);
    bool is_discovering();
    // Moves the sentinel and waits until every given subscriber has heard it.
    void sync(const std::vector<Subscriber*>& subscribers);

    test::BleTestBed _bed;
    std::vector<std::unique_ptr<Subscriber>> _subscribers;
    int _sentinel_rssi = -20;
};

void TestBleScan::initTestCase()
{
    QString error;
    QVERIFY2(_bed.start(&error), qPrintable(error));
}

void TestBleScan::cleanupTestCase()
{
    QVERIFY(_bed.stop());
}

void TestBleScan::init()
{
    QVERIFY(_bed.set_retry_interval(200ms));
    QString error;
    QVERIFY2(_bed.reset_adapter({{tag_address, tag_name}, {sentinel_address, sentinel_name}}, &error),
             qPrintable(error));
}

void TestBleScan::cleanup()
{
    if (!async_loop()) {
        // The loop thread is gone, and its session with it: the handles are inert.
        _subscribers.clear();
        return;
    }
    QVERIFY(on_loop([this] {
        for (auto& subscriber : _subscribers)
            subscriber->scan.reset();
    }));
    _subscribers.clear();
}

Subscriber* TestBleScan::subscribe()
{
    auto* subscriber = _subscribers.emplace_back(std::make_unique<Subscriber>()).get();
    Heard* heard = &subscriber->heard;
    const bool ran = on_loop([subscriber, heard] {
        subscriber->scan = std::make_unique<BleScan>(
            [heard](const BleReport& report) { heard->add_report(report); },
            [heard](const QString& error) { heard->add_loss(error); });
        subscriber->scan->start(
            [heard](const std::optional<QString>& error) { heard->add_start_result(error); });
    });
    if (!ran)
        qWarning("the loop did not run the start");
    return subscriber;
}

void TestBleScan::unsubscribe(Subscriber* subscriber)
{
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    QVERIFY(on_loop([subscriber, stopped] {
        subscriber->scan->stop([stopped](const std::optional<QString>& error) {
            QVERIFY(!error);
            *stopped = true;
        });
    }));
    QTRY_VERIFY(*stopped);
}

bool TestBleScan::is_subscribed(Subscriber* subscriber)
{
    bool subscribed = false;
    if (!on_loop([&] { subscribed = subscriber->scan->is_subscribed(); }))
        qWarning("the loop did not answer");
    return subscribed;
}

bool TestBleScan::is_discovering()
{
    bool discovering = false;
    QString error;
    if (!_bed.bluez.is_discovering(adapter, &discovering, &error))
        qWarning("%s", qPrintable(error));
    return discovering;
}

void TestBleScan::sync(const std::vector<Subscriber*>& subscribers)
{
    const int rssi = --_sentinel_rssi;
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, sentinel_address, rssi, &error), qPrintable(error));
    for (auto* subscriber : subscribers)
        QTRY_VERIFY(subscriber->heard.heard(sentinel_name, rssi));
}

void TestBleScan::one_report_per_rssi_change()
{
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    QString error;
    // A repeat of the same strength is a new advertisement too.
    for (qint16 rssi : {-50, -61, -61, -72})
        QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, rssi, &error), qPrintable(error));
    sync({subscriber});
    QCOMPARE(subscriber->heard.rssi_of(tag_name), (QList<int>{-50, -61, -61, -72}));
}

void TestBleScan::cached_devices_without_rssi_are_not_delivered()
{
    QString error;
    // Cached with a measurement: the mock's -79.
    QVERIFY2(_bed.bluez.add_device(adapter, other_address, QStringLiteral("Other"), &error),
             qPrintable(error));
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    sync({subscriber});
    QCOMPARE(subscriber->heard.rssi_of(QStringLiteral("Other")), QList<int>{-79});
    QVERIFY(subscriber->heard.rssi_of(tag_name).isEmpty());

    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -55, &error), qPrintable(error));
    sync({subscriber});
    QCOMPARE(subscriber->heard.rssi_of(tag_name), QList<int>{-55});
    for (const auto& report : subscriber->heard.reports())
        QVERIFY(report.rssi != 0);
}

void TestBleScan::out_of_range_rssi_is_no_measurement_data()
{
    QTest::addColumn<int>("rssi");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("controller has no value (+127)") << 127 << false;
    QTest::newRow("just above what a receiver measures") << 21 << false;
    QTest::newRow("strongest measurable") << 20 << true;
    QTest::newRow("weakest measurable") << -127 << true;
    QTest::newRow("just below what a receiver measures") << -128 << false;
    QTest::newRow("largest 16-bit value") << 32767 << false;
    QTest::newRow("smallest 16-bit value") << -32768 << false;
    QTest::newRow("zero: not in range") << 0 << false;
    QTest::newRow("ordinary") << -1 << true;
}

void TestBleScan::out_of_range_rssi_is_no_measurement()
{
    QFETCH(int, rssi);
    QFETCH(bool, delivered);
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    auto discovery = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([discovery] { discover(10min, discovery); }));
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, static_cast<qint16>(rssi), &error), qPrintable(error));
    sync({subscriber});
    QCOMPARE(subscriber->heard.rssi_of(tag_name), delivered ? QList<int>{rssi} : QList<int>{});

    // The device scan sees what protection sees.
    QVERIFY2(_bed.bluez.remove_adapter(adapter, &error), qPrintable(error));
    QTRY_COMPARE(discovery->calls(), 1);
    QCOMPARE(discovery->saw(tag_name, rssi), delivered);
}

void TestBleScan::device_names_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("name");
    QTest::newRow("named") << QStringLiteral("Band 7") << QStringLiteral("Band 7");
    QTest::newRow("unnamed") << QString() << QString();
    QTest::newRow("alias is its own address") << QStringLiteral("AA-BB-CC-DD-EE-03") << QString();
    QTest::newRow("name looks like another address")
        << QStringLiteral("11-22-33-44-55-66") << QStringLiteral("11-22-33-44-55-66");
}

void TestBleScan::device_names()
{
    QFETCH(QString, alias);
    QFETCH(QString, name);
    QString error;
    QVERIFY2(_bed.bluez.add_device(adapter, other_address, alias, &error), qPrintable(error));
    QVERIFY2(_bed.bluez.set_rssi(adapter, other_address, 0, &error), qPrintable(error));
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    QVERIFY2(_bed.bluez.set_rssi(adapter, other_address, -43, &error), qPrintable(error));
    sync({subscriber});
    const auto reports = subscriber->heard.reports();
    const auto report = std::find_if(reports.begin(), reports.end(),
                                     [](const BleReport& report) { return report.rssi == -43; });
    QVERIFY(report != reports.end());
    QCOMPARE(report->name, name);
}

void TestBleScan::two_subscribers_share_the_scan()
{
    auto* first = subscribe();
    auto* second = subscribe();
    QTRY_COMPARE(first->heard.start_results(), QStringList{QString()});
    QTRY_COMPARE(second->heard.start_results(), QStringList{QString()});
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -50, &error), qPrintable(error));
    sync({first, second});
    QCOMPARE(first->heard.rssi_of(tag_name), QList<int>{-50});
    QCOMPARE(second->heard.rssi_of(tag_name), QList<int>{-50});

    unsubscribe(first);
    QVERIFY(!is_subscribed(first));
    QVERIFY(is_discovering());
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -51, &error), qPrintable(error));
    sync({second});
    QCOMPARE(second->heard.rssi_of(tag_name), (QList<int>{-50, -51}));
    QCOMPARE(first->heard.rssi_of(tag_name), QList<int>{-50});

    unsubscribe(second);
    QTRY_VERIFY(!is_discovering());
}

void TestBleScan::handler_may_end_its_own_scan()
{
    QString error;
    // Reported while the agent starts: the handler ends the scan inside that start.
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -58, &error), qPrintable(error));
    auto* quitter = _subscribers.emplace_back(std::make_unique<Subscriber>()).get();
    QVERIFY(on_loop([quitter] {
        Heard* heard = &quitter->heard;
        quitter->scan = std::make_unique<BleScan>([quitter, heard](const BleReport& report) {
            heard->add_report(report);
            quitter->scan.reset();
        });
        quitter->scan->start(
            [heard](const std::optional<QString>& error) { heard->add_start_result(error); });
    }));
    QTRY_COMPARE(quitter->heard.start_results().size(), 1);
    QCOMPARE(quitter->heard.reports().size(), 1);
    QTRY_VERIFY(!is_discovering());

    auto* next = subscribe();
    QTRY_COMPARE(next->heard.start_results(), QStringList{QString()});
    sync({next});
    QCOMPARE(quitter->heard.reports().size(), 1);
}

void TestBleScan::start_fails_without_a_usable_adapter_data()
{
    QTest::addColumn<bool>("removed");
    QTest::newRow("no adapter") << true;
    QTest::newRow("adapter switched off") << false;
}

void TestBleScan::start_fails_without_a_usable_adapter()
{
    QFETCH(bool, removed);
    QString error;
    QVERIFY2(removed ? _bed.bluez.remove_adapter(adapter, &error)
                     : _bed.bluez.set_powered(adapter, false, &error),
             qPrintable(error));

    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results().size(), 1);
    const QString start_error = subscriber->heard.start_results().constFirst();
    QVERIFY(!start_error.isEmpty());
    QVERIFY(!is_subscribed(subscriber));

    auto discovery = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([discovery] { discover(10s, discovery); }));
    QTRY_COMPARE(discovery->calls(), 1);
    QCOMPARE(discovery->error(), std::optional<QString>(start_error));

    // Nothing is left behind: with the adapter back, a new start works.
    if (removed) {
        QVERIFY2(_bed.bluez.add_adapter(adapter, &error), qPrintable(error));
        QVERIFY2(_bed.bluez.add_device(adapter, sentinel_address, sentinel_name, &error),
                 qPrintable(error));
    } else {
        QVERIFY2(_bed.bluez.set_powered(adapter, true, &error), qPrintable(error));
    }
    QVERIFY(on_loop([subscriber] {
        Heard* heard = &subscriber->heard;
        subscriber->scan->start(
            [heard](const std::optional<QString>& error) { heard->add_start_result(error); });
    }));
    QTRY_COMPARE(subscriber->heard.start_results(), (QStringList{start_error, QString()}));
    sync({subscriber});
    QCOMPARE(subscriber->heard.losses(), QStringList());
}

void TestBleScan::lost_scan_is_told_and_resumes_data()
{
    QTest::addColumn<bool>("removed");
    QTest::newRow("adapter removed") << true;
    QTest::newRow("adapter switched off") << false;
}

void TestBleScan::lost_scan_is_told_and_resumes()
{
    QFETCH(bool, removed);
    auto* first = subscribe();
    auto* second = subscribe();
    QTRY_COMPARE(first->heard.start_results(), QStringList{QString()});
    QTRY_COMPARE(second->heard.start_results(), QStringList{QString()});
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -50, &error), qPrintable(error));
    sync({first, second});

    QVERIFY2(removed ? _bed.bluez.remove_adapter(adapter, &error)
                     : _bed.bluez.set_powered(adapter, false, &error),
             qPrintable(error));
    for (auto* subscriber : {first, second}) {
        QTRY_COMPARE(subscriber->heard.losses().size(), 1);
        QVERIFY(!subscriber->heard.losses().constFirst().isEmpty());
        QVERIFY(is_subscribed(subscriber));
    }
    if (!removed) {
        // The mock still sends what a switched-off adapter could not have received,
        // then forgets the strength as BlueZ does when the adapter goes off.
        QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -66, &error), qPrintable(error));
        QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, 0, &error), qPrintable(error));
    }

    if (removed) {
        QVERIFY2(_bed.bluez.add_adapter(adapter, &error), qPrintable(error));
        for (const auto& [address, name] :
             {std::pair{tag_address, tag_name}, {sentinel_address, sentinel_name}})
            QVERIFY2(_bed.bluez.add_device(adapter, address, name, &error), qPrintable(error));
    } else {
        QVERIFY2(_bed.bluez.set_powered(adapter, true, &error), qPrintable(error));
    }
    QTRY_VERIFY(is_discovering());
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -52, &error), qPrintable(error));
    sync({first, second});
    for (auto* subscriber : {first, second}) {
        auto heard = subscriber->heard.rssi_of(tag_name);
        // Re-added devices may be reported at their first sighting, at the mock's -79.
        heard.removeAll(-79);
        QCOMPARE(heard, (QList<int>{-50, -52}));
        QCOMPARE(subscriber->heard.losses().size(), 1);
    }
}

void TestBleScan::timed_discovery_collects_its_window()
{
    // Protection scanning goes on beside the discovery->
    auto* protection = subscribe();
    QTRY_COMPARE(protection->heard.start_results(), QStringList{QString()});
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -70, &error), qPrintable(error));
    sync({protection});

    auto discovery = std::make_shared<DiscoveryResult>();
    QElapsedTimer elapsed;
    elapsed.start();
    QList<Qt::TimerType> window_types;
    QVERIFY(on_loop([discovery, &window_types] {
        discover(1s, discovery);
        for (const auto* timer : BleSession::existing()->findChildren<QTimer*>()) {
            if (timer->interval() == 1000)
                window_types << timer->timerType();
        }
    }));
    // A coarse timer could end the window up to 5 % early.
    QCOMPARE(window_types, QList<Qt::TimerType>{Qt::PreciseTimer});
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -48, &error), qPrintable(error));
    QVERIFY2(_bed.bluez.set_rssi(adapter, sentinel_address, -33, &error), qPrintable(error));
    QTRY_COMPARE(discovery->calls(), 1);
    QVERIFY(elapsed.elapsed() >= 1000);
    QCOMPARE(discovery->error(), std::nullopt);
    QVERIFY(discovery->saw(tag_name, -48));
    QVERIFY(discovery->saw(sentinel_name, -33));
    QVERIFY(!discovery->saw(tag_name, -70));

    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -44, &error), qPrintable(error));
    sync({protection});
    QVERIFY(protection->heard.heard(tag_name, -44));
    QCOMPARE(discovery->calls(), 1);
    QVERIFY(!discovery->saw(tag_name, -44));

    unsubscribe(protection);
    QTRY_VERIFY(!is_discovering());
}

void TestBleScan::bluez_restart_resumes_scanning()
{
    // Far beyond every wait below: only BlueZ's own return may restart discovery.
    QVERIFY(_bed.set_retry_interval(10min));
    auto* protection = subscribe();
    QTRY_COMPARE(protection->heard.start_results(), QStringList{QString()});
    QString error;
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -50, &error), qPrintable(error));
    sync({protection});
    auto running_scan = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([running_scan] { discover(10s, running_scan); }));

    _bed.bluez.stop_service();
    QTRY_COMPARE(protection->heard.losses(), QStringList{bluez_gone});
    QVERIFY(is_subscribed(protection));
    // A scan running then ends with the loss, not after its window.
    QTRY_COMPARE_WITH_TIMEOUT(running_scan->calls(), 1, 1000);
    QCOMPARE(running_scan->error(), std::optional<QString>(bluez_gone));

    // Scans started while BlueZ is away fail at once instead of joining a dead session.
    auto scan_while_gone = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([scan_while_gone] { discover(10s, scan_while_gone); }));
    QTRY_COMPARE_WITH_TIMEOUT(scan_while_gone->calls(), 1, 1000);
    QCOMPARE(scan_while_gone->error(), std::optional<QString>(bluez_gone));
    auto* started_while_gone = subscribe();
    QTRY_COMPARE(started_while_gone->heard.start_results(), QStringList{bluez_gone});
    QVERIFY(!is_subscribed(started_while_gone));

    QVERIFY2(_bed.bluez.start_service(&error), qPrintable(error));
    QElapsedTimer since_name;
    since_name.start();
    // The adapter comes after the name, as bluetoothd announces it.
    QTest::qWait(300);
    QVERIFY(!is_discovering());
    QVERIFY2(_bed.bluez.add_adapter(adapter, &error), qPrintable(error));
    QElapsedTimer since_adapter;
    since_adapter.start();
    while (!is_discovering() && since_adapter.elapsed() < 5000)
        QTest::qWait(2);
    const qint64 adapter_to_discovery = since_adapter.elapsed();
    const qint64 name_to_discovery = since_name.elapsed();
    QVERIFY2(adapter_to_discovery < 5000, "discovery did not restart on the new BlueZ");
    qInfo("measured: StartDiscovery on the new BlueZ %lld ms after its adapter appeared, %lld ms after "
          "its name (the adapter 300 ms after the name)",
          adapter_to_discovery, name_to_discovery);

    for (const auto& [address, name] : {std::pair{tag_address, tag_name}, {sentinel_address, sentinel_name}})
        QVERIFY2(_bed.bluez.add_device(adapter, address, name, &error), qPrintable(error));
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -52, &error), qPrintable(error));
    sync({protection});
    auto heard = protection->heard.rssi_of(tag_name);
    // The re-added tag may be reported at its first sighting, at the mock's -79.
    heard.removeAll(-79);
    QCOMPARE(heard, (QList<int>{-50, -52}));
    QCOMPARE(protection->heard.losses(), QStringList{bluez_gone});

    auto scan_after = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([scan_after] { discover(300ms, scan_after); }));
    QVERIFY2(_bed.bluez.set_rssi(adapter, tag_address, -47, &error), qPrintable(error));
    QTRY_COMPARE(scan_after->calls(), 1);
    QCOMPARE(scan_after->error(), std::nullopt);
    QVERIFY(scan_after->saw(tag_name, -47));
}

void TestBleScan::ending_the_loop_ends_discovery()
{
    auto* first = subscribe();
    auto* second = subscribe();
    QTRY_COMPARE(first->heard.start_results(), QStringList{QString()});
    QTRY_COMPARE(second->heard.start_results(), QStringList{QString()});
    QVERIFY(is_discovering());

    QVERIFY(shutdown_async_loop(5s));
    QTRY_VERIFY(!is_discovering());
    for (auto* subscriber : {first, second}) {
        QVERIFY(!subscriber->scan->is_subscribed());
        QCOMPARE(subscriber->heard.losses(), QStringList());
    }
}

QTEST_GUILESS_MAIN(TestBleScan)
#include "tst_ble_scan.moc"
