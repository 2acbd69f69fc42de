// The BLE layer through real Qt Bluetooth against a mocked BlueZ, run on the
// real background loop thread.

#include "ble_scanner/ble_scan.h"
#include "ble_scanner/ble_session.h"
#include "main/runtime/async_loop.h"
#include "support/ble_test_bed.h"
#include "support/failure_text.h"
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
// These are the window's words, not BlueZ's error names, because Heard and DiscoveryResult turn
// each failure into text with ble_failure_text before storing it.
const QString bluez_gone = QStringLiteral("usługa BlueZ nie działa");
const QString no_adapter = QStringLiteral("nie znaleziono adaptera");
const QString refused = QStringLiteral("BlueZ odmawia skanowania, ponawiam próby");

// What one handle heard: written on the loop thread, read by the test.
class Heard {
public:
    void add_report(const BleReport& report) { _reports.append(report); }
    void add_loss(const BleFailure& failure) { _losses.append(ble_failure_text(failure)); }
    void add_start_result(const std::optional<BleFailure>& failure)
    {
        // Success is stored as an empty entry, so a list holding one empty string means one
        // successful start, while an empty list means that no start has completed yet.
        _start_results.append(failure ? ble_failure_text(*failure) : QString());
    }
    QList<BleReport> reports() const { return _reports.values(); }
    // Keeps the order of arrival and repeats, so a test can compare the whole sequence and notice
    // a report that is missing, doubled or out of place.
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

// The scan's handlers point into `heard`. Members are destroyed in reverse order, so with `scan`
// declared last the handlers go before the lists they write to.
struct Subscriber {
    Heard heard;
    // Made, used and destroyed on the loop thread only.
    std::unique_ptr<BleScan> scan;
};

// What one timed discovery handed over.
class DiscoveryResult {
public:
    // Stores the failure and the reports together under one lock. The reports are kept even when
    // there is a failure: tests that end a window early by removing the adapter still look at what
    // it heard.
    void set(const std::optional<BleFailure>& failure, const QList<BleReport>& seen)
    {
        std::lock_guard lock(_mutex);
        // Counted rather than flagged, so that a test can tell a second completion from the first.
        ++_calls;
        _error = failure ? std::optional<QString>(ble_failure_text(*failure)) : std::nullopt;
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
    // Name and strength must match within the same report; a tag at -50 and a sentinel at -60 do
    // not make a tag at -60.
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

// Has to run on the loop thread, so the tests call it through on_loop. The callback shares
// ownership of the result, which therefore outlives a test that returns early from a failed check
// while its discovery is still running.
void discover(std::chrono::milliseconds duration, std::shared_ptr<DiscoveryResult> result)
{
    discover_devices(duration, [result](const std::optional<BleFailure>& failure,
                                        const QList<BleReport>& seen) { result->set(failure, seen); });
}

} // namespace

// One test bed serves the whole class. Qt Test runs init() and cleanup() around each test
// function, and around each row of a table, so the rows start from a fresh adapter and without
// subscribers.
class TestBleScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void one_report_per_rssi_change();
    void cached_devices_are_not_delivered();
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
    void refused_discovery_is_retried_data();
    void refused_discovery_is_retried();
    void timed_discovery_waits_out_a_refusal();
    void retries_come_sooner_at_first_and_never_far_apart();
    void bluez_restart_resumes_scanning();
    // Ends the loop thread: keep it last.
    void ending_the_loop_ends_discovery();

private:
    Subscriber* subscribe();
    void unsubscribe(Subscriber* subscriber);
    bool is_subscribed(Subscriber* subscriber);
    bool is_discovering();
    // Whether discovery runs for the handle: what BlueZ hears from then on reaches it.
    bool is_scanning(Subscriber* subscriber);
    int discovery_requests();
    // Moves the sentinel and waits until every given subscriber has heard it.
    void sync(const std::vector<Subscriber*>& subscribers);

    test::BleTestBed _bed;
    // Held by pointer so that a Subscriber keeps its address when the vector grows; handlers and
    // tests hold raw pointers to it.
    std::vector<std::unique_ptr<Subscriber>> _subscribers;
    // Counts down across all tests and is not reset by init(). It has to stay at -127 or above to
    // be delivered, which leaves 107 syncs for a run: -21 down to -127.
    int _sentinel_rssi = -20;
};

// A failure here makes Qt Test skip the test functions, so none of them has to cope with a bed
// that did not start.
void TestBleScan::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
}

void TestBleScan::cleanupTestCase()
{
    // The last test has already stopped the bed by the time this runs, so stop() has to return
    // true on a second call too.
    QVERIFY(_bed.stop());
}

void TestBleScan::init()
{
    // Puts back the short interval after bluez_restart_resumes_scanning, which raises it to ten
    // minutes. With 200 ms, several retries fit into the five seconds that a QTRY check waits by
    // default.
    QVERIFY(_bed.set_retry_interval(200ms));
    QCOMPARE(_bed.reset_adapter({{tag_address, tag_name}, {sentinel_address, sentinel_name}}), std::nullopt);
}

void TestBleScan::cleanup()
{
    if (!async_loop()) {
        // The loop thread is gone, and its session with it: the handles are inert.
        _subscribers.clear();
        return;
    }
    // The scans must go on the loop thread, and before the Subscriber objects their handlers point
    // to. Clearing the vector alone would destroy them on the test's thread.
    QVERIFY(on_loop([this] {
        for (auto& subscriber : _subscribers)
            subscriber->scan.reset();
    }));
    _subscribers.clear();
}

// Returns once start() has been called, not once it has completed. The outcome arrives later in
// start_results(), so callers wait for that before they rely on the scan.
Subscriber* TestBleScan::subscribe()
{
    auto* subscriber = _subscribers.emplace_back(std::make_unique<Subscriber>()).get();
    Heard* heard = &subscriber->heard;
    const bool ran = on_loop([subscriber, heard] {
        subscriber->scan = std::make_unique<BleScan>(
            [heard](const BleReport& report) { heard->add_report(report); },
            [heard](const BleFailure& failure) { heard->add_loss(failure); });
        subscriber->scan->start(
            [heard](const std::optional<BleFailure>& failure) { heard->add_start_result(failure); });
    });
    // Only a warning, because QVERIFY contains a plain `return;` and does not compile in a
    // function that returns a value.
    if (!ran)
        qWarning("the loop did not run the start");
    return subscriber;
}

// Stops the scan but keeps the handle and what it heard, so a test can go on to check that nothing
// more arrives.
void TestBleScan::unsubscribe(Subscriber* subscriber)
{
    // Shared with the callback, which may still run after the wait below has timed out and this
    // function has returned.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    QVERIFY(on_loop([subscriber, stopped] {
        // A failed QVERIFY inside the callback leaves just the callback. The flag then stays
        // false, and the wait below fails as well.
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
    // Capturing a local by reference works because on_loop returns after the lambda has run.
    if (!on_loop([&] { subscribed = subscriber->scan->is_subscribed(); }))
        qWarning("the loop did not answer");
    return subscribed;
}

// Asks the mocked BlueZ, not the session. The session's own agent may start a little later, which
// is what is_scanning() tells. A query that fails logs a warning and yields false.
bool TestBleScan::is_discovering()
{
    bool discovering = false;
    if (const auto error = _bed.bluez.is_discovering(adapter, &discovering))
        qWarning("%s", qPrintable(*error));
    return discovering;
}

bool TestBleScan::is_scanning(Subscriber* subscriber)
{
    bool scanning = false;
    if (!on_loop([&] { scanning = subscriber->scan->is_discovering(); }))
        qWarning("the loop did not answer");
    return scanning;
}

int TestBleScan::discovery_requests()
{
    int requests = 0;
    if (const auto error = _bed.bluez.discovery_requests(adapter, &requests))
        qWarning("%s", qPrintable(*error));
    return requests;
}

// Makes it possible to check that something was not reported: the reports come in order, so once
// the new sentinel value has arrived, whatever BlueZ sent earlier has arrived or was dropped. The
// first call moves the sentinel from -20 to -21.
void TestBleScan::sync(const std::vector<Subscriber*>& subscribers)
{
    const int rssi = --_sentinel_rssi;
    QCOMPARE(_bed.bluez.set_rssi(adapter, sentinel_address, rssi), std::nullopt);
    // On a timeout the macro returns from sync() only; the test is marked as failed, but its
    // remaining lines still run.
    for (auto* subscriber : subscribers)
        QTRY_VERIFY(subscriber->heard.heard(sentinel_name, rssi));
}

void TestBleScan::one_report_per_rssi_change()
{
    auto* subscriber = subscribe();
    // Waits for exactly one completed start, and a successful one. Strengths set before that could
    // count as cached values and be withheld.
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    // A repeat of the same strength is a new advertisement too.
    for (qint16 rssi : {-50, -61, -61, -72})
        QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, rssi), std::nullopt);
    sync({subscriber});
    // Four changes give four reports in order; a layer that dropped equal neighbours would deliver
    // three.
    QCOMPARE(subscriber->heard.rssi_of(tag_name), (QList<int>{-50, -61, -61, -72}));
}

void TestBleScan::cached_devices_are_not_delivered()
{
    // Cached with a measurement (the mock's -79), as BlueZ keeps a device's
    // last RSSI from an earlier scan: not heard now, so not delivered.
    QCOMPARE(_bed.bluez.add_device(adapter, other_address, QStringLiteral("Other")), std::nullopt);
    // Set before anybody scans, so -61 is a cached value as well when the subscriber starts.
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -61), std::nullopt);
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    sync({subscriber});
    QVERIFY(subscriber->heard.rssi_of(QStringLiteral("Other")).isEmpty());
    QVERIFY(subscriber->heard.rssi_of(tag_name).isEmpty());

    // The same device does get through once it is heard during the scan: -55 arrives, and -61 does
    // not come along with it.
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -55), std::nullopt);
    sync({subscriber});
    QCOMPARE(subscriber->heard.rssi_of(tag_name), QList<int>{-55});
    for (const auto& report : subscriber->heard.reports())
        QVERIFY(report.rssi != 0);
}

// Rows sit on both sides of each limit: 20 and -127 are delivered, 21 and -128 are not. Zero lies
// between the limits and is still no measurement.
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
    // The ten-minute window cannot run out during the test; removing the adapter further down ends
    // it.
    QVERIFY(on_loop([discovery] { discover(10min, discovery); }));
    // The cast loses nothing: the extreme rows, 32767 and -32768, are exactly the ends of qint16.
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, static_cast<qint16>(rssi)), std::nullopt);
    sync({subscriber});
    // The sentinel has been heard by now, so an empty list means the value was dropped, not that
    // it is late.
    QCOMPARE(subscriber->heard.rssi_of(tag_name), delivered ? QList<int>{rssi} : QList<int>{});

    // The device scan sees what protection sees.
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    // Losing the adapter completes the discovery ahead of its window, and the callback hands over
    // what was collected until then.
    QTRY_COMPARE(discovery->calls(), 1);
    QCOMPARE(discovery->saw(tag_name, rssi), delivered);
}

void TestBleScan::device_names_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("name");
    QTest::newRow("named") << QStringLiteral("Band 7") << QStringLiteral("Band 7");
    QTest::newRow("unnamed") << QString() << QString();
    // This is other_address with dashes in place of colons. Such an alias says nothing beyond the
    // address, so the report carries an empty name.
    QTest::newRow("alias is its own address") << QStringLiteral("AA-BB-CC-DD-EE-03") << QString();
    // An address that is not the device's own stays: the alias is compared with the device's
    // address, not judged by its form.
    QTest::newRow("name looks like another address")
        << QStringLiteral("11-22-33-44-55-66") << QStringLiteral("11-22-33-44-55-66");
}

void TestBleScan::device_names()
{
    QFETCH(QString, alias);
    QFETCH(QString, name);
    QCOMPARE(_bed.bluez.add_device(adapter, other_address, alias), std::nullopt);
    // Zero makes the mock forget the strength it gave the new device, so that -43 is a fresh
    // measurement and not a change of a cached one.
    QCOMPARE(_bed.bluez.set_rssi(adapter, other_address, 0), std::nullopt);
    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
    QCOMPARE(_bed.bluez.set_rssi(adapter, other_address, -43), std::nullopt);
    sync({subscriber});
    const auto reports = subscriber->heard.reports();
    // Looked up by strength, because the name is what is being tested. The device moved before the
    // sentinel did, so its report is the first with -43.
    const auto report = std::find_if(reports.begin(), reports.end(),
                                     [](const BleReport& report) { return report.rssi == -43; });
    QVERIFY(report != reports.end());
    QCOMPARE(report->name, name);
}

// Discovery is shared and counted by its subscribers: it goes on when the first one leaves and
// ends with the last.
void TestBleScan::two_subscribers_share_the_scan()
{
    auto* first = subscribe();
    auto* second = subscribe();
    QTRY_COMPARE(first->heard.start_results(), QStringList{QString()});
    QTRY_COMPARE(second->heard.start_results(), QStringList{QString()});
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -50), std::nullopt);
    sync({first, second});
    QCOMPARE(first->heard.rssi_of(tag_name), QList<int>{-50});
    QCOMPARE(second->heard.rssi_of(tag_name), QList<int>{-50});

    unsubscribe(first);
    QVERIFY(!is_subscribed(first));
    QVERIFY(is_discovering());
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -51), std::nullopt);
    sync({second});
    QCOMPARE(second->heard.rssi_of(tag_name), (QList<int>{-50, -51}));
    // The first handle has kept its old report but did not hear -51, although the discovery it had
    // joined was still running.
    QCOMPARE(first->heard.rssi_of(tag_name), QList<int>{-50});

    unsubscribe(second);
    // Waited for, since BlueZ may learn of the end a little after the handle's stop has completed.
    QTRY_VERIFY(!is_discovering());
}

void TestBleScan::handler_may_end_its_own_scan()
{
    // Does not use subscribe(), because this report handler has to reach the scan that it ends.
    auto* quitter = _subscribers.emplace_back(std::make_unique<Subscriber>()).get();
    QVERIFY(on_loop([quitter] {
        Heard* heard = &quitter->heard;
        quitter->scan = std::make_unique<BleScan>([quitter, heard](const BleReport& report) {
            heard->add_report(report);
            // Destroys the scan from within its own handler, and with it possibly the handler and
            // its captures. It has to stay the last statement, after the report has been stored.
            quitter->scan.reset();
        });
        quitter->scan->start(
            [heard](const std::optional<BleFailure>& failure) { heard->add_start_result(failure); });
    }));
    QTRY_COMPARE(quitter->heard.start_results(), QStringList{QString()});
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -58), std::nullopt);
    QTRY_COMPARE(quitter->heard.reports().size(), 1);
    // It was the only subscriber, so discovery has to end here just as it does after an ordinary
    // stop.
    QTRY_VERIFY(!is_discovering());

    auto* next = subscribe();
    QTRY_COMPARE(next->heard.start_results(), QStringList{QString()});
    sync({next});
    // The sentinel's move reached the new subscriber; a handler left behind in the session would
    // have recorded it as a second report.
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
    // Both helpers return an error text or nothing, so one check covers either way of losing the
    // adapter.
    QCOMPARE(removed ? _bed.bluez.remove_adapter(adapter) : _bed.bluez.set_powered(adapter, false), std::nullopt);

    auto* subscriber = subscribe();
    QTRY_COMPARE(subscriber->heard.start_results().size(), 1);
    const QString start_error = subscriber->heard.start_results().constFirst();
    QVERIFY(!start_error.isEmpty());
    // A start that fails for want of an adapter ends the subscription, unlike a refused one, which
    // stays subscribed and is retried.
    QVERIFY(!is_subscribed(subscriber));

    auto discovery = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([discovery] { discover(10s, discovery); }));
    // The window is 10 s and this wait lasts 5 s by default, so it passes only if the discovery
    // fails before its window is over.
    QTRY_COMPARE(discovery->calls(), 1);
    QCOMPARE(discovery->error(), std::optional<QString>(start_error));

    // Nothing is left behind: with the adapter back, a new start works.
    if (removed) {
        QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
        // The devices went with the adapter. Only the sentinel is needed again, for the sync()
        // below.
        QCOMPARE(_bed.bluez.add_device(adapter, sentinel_address, sentinel_name), std::nullopt);
    } else {
        QCOMPARE(_bed.bluez.set_powered(adapter, true), std::nullopt);
    }
    QVERIFY(on_loop([subscriber] {
        Heard* heard = &subscriber->heard;
        // Starts the same handle a second time, so a failed start must leave it usable.
        subscriber->scan->start(
            [heard](const std::optional<BleFailure>& failure) { heard->add_start_result(failure); });
    }));
    QTRY_COMPARE(subscriber->heard.start_results(), (QStringList{start_error, QString()}));
    sync({subscriber});
    // The failure was told through the start's callback, so it must not show up as a loss too.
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
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -50), std::nullopt);
    sync({first, second});

    QCOMPARE(removed ? _bed.bluez.remove_adapter(adapter) : _bed.bluez.set_powered(adapter, false), std::nullopt);
    for (auto* subscriber : {first, second}) {
        QTRY_COMPARE(subscriber->heard.losses().size(), 1);
        QVERIFY(!subscriber->heard.losses().constFirst().isEmpty());
        // A loss does not end the subscription. That is why the scan can resume below without
        // another start().
        QVERIFY(is_subscribed(subscriber));
    }
    if (!removed) {
        // The mock still sends what a switched-off adapter could not have received,
        // then forgets the strength as BlueZ does when the adapter goes off.
        QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -66), std::nullopt);
        QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, 0), std::nullopt);
    }

    if (removed) {
        QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
        for (const auto& [address, name] :
             {std::pair{tag_address, tag_name}, {sentinel_address, sentinel_name}})
            QCOMPARE(_bed.bluez.add_device(adapter, address, name), std::nullopt);
    } else {
        QCOMPARE(_bed.bluez.set_powered(adapter, true), std::nullopt);
    }
    QTRY_VERIFY(is_discovering());
    // BlueZ discovering is not enough: each handle must be connected to the running scan again, or
    // the -52 sent next could be missed.
    for (auto* subscriber : {first, second})
        QTRY_VERIFY(is_scanning(subscriber));
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -52), std::nullopt);
    sync({first, second});
    for (auto* subscriber : {first, second}) {
        auto heard = subscriber->heard.rssi_of(tag_name);
        // Re-added devices may be reported at their first sighting, at the mock's -79.
        heard.removeAll(-79);
        // The -66 sent while the adapter was off is missing from the list, and so is anything
        // replayed from the cache.
        QCOMPARE(heard, (QList<int>{-50, -52}));
        // Still one loss after the recovery: resuming is not announced as another failure.
        QCOMPARE(subscriber->heard.losses().size(), 1);
    }
}

void TestBleScan::timed_discovery_collects_its_window()
{
    // Protection scanning goes on beside the discovery->
    auto* protection = subscribe();
    QTRY_COMPARE(protection->heard.start_results(), QStringList{QString()});
    QString error;
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -70), std::nullopt);
    // Makes sure -70 has passed through before the window opens, so that finding it in the result
    // would be a mistake and not a matter of timing.
    sync({protection});

    auto discovery = std::make_shared<DiscoveryResult>();
    QElapsedTimer elapsed;
    // Started before the discovery, so the measured time includes the whole window and cannot come
    // out shorter than it.
    elapsed.start();
    QList<Qt::TimerType> window_types;
    QVERIFY(on_loop([discovery, &window_types] {
        discover(1s, discovery);
        // Runs right after discover() on the same thread, while the window's timer still exists.
        // It is recognised by its interval of 1000 ms; the retry interval is 200 ms here.
        for (const auto* timer : BleSession::existing()->findChildren<QTimer*>()) {
            if (timer->interval() == 1000)
                window_types << timer->timerType();
        }
    }));
    // A coarse timer could end the window up to 5 % early.
    QCOMPARE(window_types, QList<Qt::TimerType>{Qt::PreciseTimer});
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -48), std::nullopt);
    QCOMPARE(_bed.bluez.set_rssi(adapter, sentinel_address, -33), std::nullopt);
    QTRY_COMPARE(discovery->calls(), 1);
    QVERIFY(elapsed.elapsed() >= 1000);
    QCOMPARE(discovery->error(), std::nullopt);
    QVERIFY(discovery->saw(tag_name, -48));
    QVERIFY(discovery->saw(sentinel_name, -33));
    QVERIFY(!discovery->saw(tag_name, -70));

    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -44), std::nullopt);
    sync({protection});
    QVERIFY(protection->heard.heard(tag_name, -44));
    // Reports after the window reach the protection scan alone: the finished discovery neither
    // calls back again nor takes in -44.
    QCOMPARE(discovery->calls(), 1);
    QVERIFY(!discovery->saw(tag_name, -44));

    unsubscribe(protection);
    QTRY_VERIFY(!is_discovering());
}

void TestBleScan::refused_discovery_is_retried_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("after_power_cycle");
    // Three refusals, each met at the first start and again after a power cycle, make six rows.
    for (const char* name : {"org.bluez.Error.InProgress", "org.bluez.Error.NotReady", "org.bluez.Error.Failed"}) {
        QTest::addRow("%s at start", name) << QString::fromLatin1(name) << false;
        QTest::addRow("%s after a power cycle", name) << QString::fromLatin1(name) << true;
    }
}

void TestBleScan::refused_discovery_is_retried()
{
    QFETCH(QString, refusal);
    QFETCH(bool, after_power_cycle);
    Subscriber* subscriber = nullptr;
    QStringList losses;
    if (after_power_cycle) {
        subscriber = subscribe();
        QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
        QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -50), std::nullopt);
        sync({subscriber});
        // Set before the adapter goes off, so that the restart after power returns is the request
        // that gets refused.
        QCOMPARE(_bed.bluez.refuse_discovery(adapter, refusal), std::nullopt);
        QCOMPARE(_bed.bluez.set_powered(adapter, false), std::nullopt);
        QCOMPARE(_bed.bluez.set_powered(adapter, true), std::nullopt);
        // Two different causes in a row are told as two losses: first the adapter being off, then
        // the refusal.
        losses = QStringList{QStringLiteral("adapter jest wyłączony"), refused};
    } else {
        QCOMPARE(_bed.bluez.refuse_discovery(adapter, refusal), std::nullopt);
        // Left in BlueZ's cache from an earlier scan.
        QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -61), std::nullopt);
        subscriber = subscribe();
        // A refused start is no failed one: the handle stays subscribed and is told why nothing comes.
        QTRY_COMPARE(subscriber->heard.start_results(), QStringList{QString()});
        losses = QStringList{refused};
    }
    // An exact comparison: the refusal is told once, however many retries are refused after it.
    QTRY_COMPARE(subscriber->heard.losses(), losses);
    QVERIFY(is_subscribed(subscriber));
    QVERIFY(!is_discovering());
    // BlueZ is asked again, and again, without a click.
    const int asked = discovery_requests();
    // Two more requests prove a repeating retry. With 3 counted so far, this waits for the fifth.
    QTRY_VERIFY(discovery_requests() >= asked + 2);

    // What the mock sends while nothing discovers is no report.
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -62), std::nullopt);
    QCOMPARE(_bed.bluez.accept_discovery(adapter), std::nullopt);
    QTRY_VERIFY(is_discovering());
    QTRY_VERIFY(is_scanning(subscriber));
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -63), std::nullopt);
    sync({subscriber});
    // Only -63 was sent while discovery ran. The cached -61 and the -62 sent during the refusal
    // are both left out.
    QCOMPARE(subscriber->heard.rssi_of(tag_name), after_power_cycle ? (QList<int>{-50, -63}) : QList<int>{-63});
    QCOMPARE(subscriber->heard.losses(), losses);
}

void TestBleScan::timed_discovery_waits_out_a_refusal()
{
    QString error;
    QCOMPARE(_bed.bluez.refuse_discovery(adapter, QStringLiteral("org.bluez.Error.InProgress")), std::nullopt);
    auto refused_throughout = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([refused_throughout] { discover(400ms, refused_throughout); }));
    QTRY_COMPARE(refused_throughout->calls(), 1);
    // A refusal does not end the window at once, but when it lasts until the end, it becomes the
    // discovery's error.
    QCOMPARE(refused_throughout->error(), std::optional<QString>(refused));

    // Accepted within the window: what it heard then is the result.
    auto accepted_later = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([accepted_later] { discover(10s, accepted_later); }));
    QTRY_VERIFY(discovery_requests() >= 2);
    QCOMPARE(_bed.bluez.accept_discovery(adapter), std::nullopt);
    QTRY_VERIFY(is_discovering());
    // BlueZ discovering is not yet the session's agent running: a handle that
    // joins the session tells when what BlueZ hears reaches its scans.
    Subscriber* joined = subscribe();
    QTRY_VERIFY(is_scanning(joined));
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -57), std::nullopt);
    sync({joined});
    // Ends the 10 s window early, so the test need not wait it out. The reports collected so far
    // are handed over with the failure.
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    QTRY_COMPARE(accepted_later->calls(), 1);
    QVERIFY(accepted_later->saw(tag_name, -57));
}

// Checks the rule and not the exact steps: over attempts 0 to 19 the delay does not shrink and
// does not exceed the longest. The first is at most half a second, and attempt 20 has reached the
// longest.
void TestBleScan::retries_come_sooner_at_first_and_never_far_apart()
{
    const auto longest = BleSession::DEFAULT_RETRY_INTERVAL;
    std::chrono::milliseconds previous{0};
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto delay = BleSession::retry_delay(attempt, longest);
        QVERIFY(delay >= previous);
        QVERIFY(delay <= longest);
        previous = delay;
    }
    QVERIFY(BleSession::retry_delay(0, longest) <= 500ms);
    QCOMPARE(BleSession::retry_delay(20, longest), longest);
}

void TestBleScan::bluez_restart_resumes_scanning()
{
    // Far beyond every wait below: only BlueZ's own return may restart discovery.
    QVERIFY(_bed.set_retry_interval(10min));
    auto* protection = subscribe();
    QTRY_COMPARE(protection->heard.start_results(), QStringList{QString()});
    QString error;
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -50), std::nullopt);
    sync({protection});
    auto running_scan = std::make_shared<DiscoveryResult>();
    // Still within its window when the service stops below, so it shows what happens to a
    // discovery that is under way.
    QVERIFY(on_loop([running_scan] { discover(10s, running_scan); }));

    _bed.bluez.stop_service();
    QTRY_COMPARE(protection->heard.losses(), QStringList{bluez_gone});
    QVERIFY(is_subscribed(protection));
    // A scan running then ends with the loss, not after its window.
    QTRY_COMPARE_WITH_TIMEOUT(running_scan->calls(), 1, 1000);
    // The error names the lost service, so a caller can tell a broken scan from one that heard
    // nothing.
    QCOMPARE(running_scan->error(), std::optional<QString>(bluez_gone));

    // Scans started while BlueZ is away fail at once instead of joining a dead session.
    auto scan_while_gone = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([scan_while_gone] { discover(10s, scan_while_gone); }));
    QTRY_COMPARE_WITH_TIMEOUT(scan_while_gone->calls(), 1, 1000);
    QCOMPARE(scan_while_gone->error(), std::optional<QString>(bluez_gone));
    auto* started_while_gone = subscribe();
    QTRY_COMPARE(started_while_gone->heard.start_results(), QStringList{bluez_gone});
    // Contrast with `protection`, which was subscribed before the loss and stays so: only scans
    // that were running are resumed.
    QVERIFY(!is_subscribed(started_while_gone));

    QCOMPARE(_bed.bluez.start_service(), std::nullopt);
    QElapsedTimer since_name;
    since_name.start();
    // The adapter comes after the name, as bluetoothd announces it.
    QTest::qWait(300);
    // The service's return alone does not start discovery; there is no adapter yet to discover
    // with.
    QVERIFY(!is_discovering());
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QElapsedTimer since_adapter;
    since_adapter.start();
    // Polls every 2 ms, finer than a QTRY check would, because the time is printed below. It gives
    // up after 5 s, and the check after the loop turns that into a failure.
    while (!is_discovering() && since_adapter.elapsed() < 5000)
        QTest::qWait(2);
    const qint64 adapter_to_discovery = since_adapter.elapsed();
    const qint64 name_to_discovery = since_name.elapsed();
    QVERIFY2(adapter_to_discovery < 5000, "discovery did not restart on the new BlueZ");
    QTRY_VERIFY(is_scanning(protection));
    qInfo("measured: StartDiscovery on the new BlueZ %lld ms after its adapter appeared, %lld ms after "
          "its name (the adapter 300 ms after the name)",
          adapter_to_discovery, name_to_discovery);

    // The restarted service knows no devices, so both are added again; sync() needs the sentinel.
    for (const auto& [address, name] : {std::pair{tag_address, tag_name}, {sentinel_address, sentinel_name}})
        QCOMPARE(_bed.bluez.add_device(adapter, address, name), std::nullopt);
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -52), std::nullopt);
    sync({protection});
    auto heard = protection->heard.rssi_of(tag_name);
    // The re-added tag may be reported at its first sighting, at the mock's -79.
    heard.removeAll(-79);
    QCOMPARE(heard, (QList<int>{-50, -52}));
    // The new BlueZ came without its adapter at first: the handle was told that too.
    QCOMPARE(protection->heard.losses(), (QStringList{bluez_gone, no_adapter}));

    auto scan_after = std::make_shared<DiscoveryResult>();
    QVERIFY(on_loop([scan_after] { discover(300ms, scan_after); }));
    // Has to fall into the 300 ms window just opened, so it is sent at once, without a sync in
    // between.
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -47), std::nullopt);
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

    // Stops the loop thread while both handles are still subscribed, so the session has to end
    // discovery by itself.
    QVERIFY(_bed.stop());
    QTRY_VERIFY(!is_discovering());
    for (auto* subscriber : {first, second}) {
        // Asked directly, without on_loop: the loop thread is gone, so nothing else touches the
        // handles.
        QVERIFY(!subscriber->scan->is_subscribed());
        // The program's own shutdown is not a loss, so the handlers are not called for it.
        QCOMPARE(subscriber->heard.losses(), QStringList());
    }
}

// Runs the tests with an application object that has no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestBleScan)
#include "tst_ble_scan.moc"
