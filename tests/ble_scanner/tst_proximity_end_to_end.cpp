// A real ProximityScanner on the real background loop thread, fed through real
// Qt Bluetooth by a mocked BlueZ, with an injected clock.

#include "ble_scanner/proximity_scanner.h"
#include "support/ble_test_bed.h"
#include "support/failure_text.h"
#include "support/locked_list.h"
#include "support/loop_probe.h"

#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <future>
#include <memory>

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

const QString other_address = QStringLiteral("AA:BB:CC:DD:EE:02");
// A second device that advertises the tag's name.
const QString twin_address = QStringLiteral("AA:BB:CC:DD:EE:03");

// Everything the scanner told its owner: written on the loop thread.
class Told {
public:
    void add_update(double smoothed, int current) { _updates.append({smoothed, current}); }
    void add_lock(const QString& reason) { _locks.append(reason); }
    void add_dead_loop(const QString& reason) { _dead_loops.append(reason); }
    void add_scan_lost(const BleFailure& failure) { _scan_losses.append(ble_failure_text(failure)); }
    void add_shared_name(int devices) { _shared_names.append(devices); }
    void add_start_result(const std::optional<BleFailure>& failure)
    {
        _start_results.append(failure ? ble_failure_text(*failure) : QString());
    }
    QList<std::pair<double, int>> updates() const { return _updates.values(); }
    qsizetype update_count() const { return updates().size(); }
    QStringList locks() const { return _locks.values(); }
    QStringList dead_loops() const { return _dead_loops.values(); }
    QStringList scan_losses() const { return _scan_losses.values(); }
    QList<int> shared_names() const { return _shared_names.values(); }
    QStringList start_results() const { return _start_results.values(); }

private:
    test::LockedList<std::pair<double, int>> _updates;
    test::LockedList<QString> _locks;
    test::LockedList<QString> _dead_loops;
    test::LockedList<QString> _scan_losses;
    test::LockedList<QString> _start_results;
    test::LockedList<int> _shared_names;
};

} // namespace

class TestProximityEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void walk_away_locks_and_silence_is_a_dead_loop();
    void unmeasured_reports_neither_count_nor_keep_alive();
    void adapter_lost_while_protecting();
    void cached_reports_while_refused_are_no_sign_of_life();
    void bluez_restart_while_protecting_data();
    void bluez_restart_while_protecting();
    void shared_name_data();
    void shared_name();

private:
    void start_scanner();
    // Sets the clock, sends one advertisement of the tag and waits until the
    // scanner has handled it.
    void advertise_at(double now, qint16 rssi, const QString& address = tag_address);
    // The tag, just re-added to a BlueZ that is back, advertises at `now` until
    // the scanner hears it; its average goes on from before.
    void come_back_at(double now, qint16 rssi);

    test::BleTestBed _bed;
    std::shared_ptr<Told> _told;
    std::shared_ptr<std::atomic<double>> _now;
    // Lives on the loop thread once started.
    std::unique_ptr<ProximityScanner> _scanner;
};

void TestProximityEndToEnd::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
    QVERIFY(_bed.set_retry_interval(200ms));
}

void TestProximityEndToEnd::cleanupTestCase()
{
    QVERIFY(_bed.stop());
}

void TestProximityEndToEnd::init()
{
    QCOMPARE(_bed.reset_adapter({{tag_address, tag_name}, {other_address, QStringLiteral("Other")}}), std::nullopt);
    _told = std::make_shared<Told>();
    _now = std::make_shared<std::atomic<double>>(100.0);
}

void TestProximityEndToEnd::cleanup()
{
    if (!_scanner)
        return;
    QVERIFY(on_loop([this] {
        _scanner->stop({});
        _scanner.reset();
    }));
}

void TestProximityEndToEnd::start_scanner()
{
    auto told = _told;
    auto now = _now;
    _scanner = std::make_unique<ProximityScanner>(
        tag_name, -70, 1.0, [told](const QString& reason) { told->add_lock(reason); },
        [told](const QString& reason) { told->add_dead_loop(reason); }, [now] { return now->load(); });
    _scanner->on_rssi_update = [told](double smoothed, int current) { told->add_update(smoothed, current); };
    _scanner->on_scan_lost = [told](const BleFailure& failure) { told->add_scan_lost(failure); };
    _scanner->on_shared_name = [told](int devices) { told->add_shared_name(devices); };
    QVERIFY(on_loop([scanner = _scanner.get(), told] {
        scanner->start([told](const std::optional<BleFailure>& failure) { told->add_start_result(failure); });
    }));
    QTRY_COMPARE(_told->start_results(), QStringList{QString()});
}

void TestProximityEndToEnd::advertise_at(double now, qint16 rssi, const QString& address)
{
    const auto taken = _told->update_count();
    _now->store(now);
    QCOMPARE(_bed.bluez.set_rssi(adapter, address, rssi), std::nullopt);
    QTRY_COMPARE(_told->update_count(), taken + 1);
    // The loop finishes handling the advertisement (its lock, if any) before this runs.
    QVERIFY(on_loop([] {}));
}

void TestProximityEndToEnd::come_back_at(double now, qint16 rssi)
{
    // Once discovery runs again; the re-added tag may be reported at its first
    // sighting, at the mock's -79, when it came after the start.
    QTRY_VERIFY(test::read_on_loop<bool>([this] { return _scanner->scanner->is_discovering(); }).value_or(false));
    _now->store(now);
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, rssi), std::nullopt);
    QTRY_COMPARE(_told->updates().constLast().second, int(rssi));
    const auto updates = _told->updates();
    const double before = updates[updates.size() - 2].first;
    QVERIFY(before <= -60.0);
    QVERIFY(qAbs(updates.constLast().first - (0.3 * rssi + 0.7 * before)) < 1e-9);
    QVERIFY(on_loop([] {}));
}

void TestProximityEndToEnd::walk_away_locks_and_silence_is_a_dead_loop()
{
    start_scanner();
    advertise_at(100.0, -60);
    advertise_at(101.0, -90);
    QCOMPARE(_bed.bluez.set_rssi(adapter, other_address, -95), std::nullopt);
    advertise_at(102.0, -90); // weak from here
    advertise_at(102.5, -90);
    QVERIFY(_told->locks().isEmpty());
    advertise_at(103.0, -90);

    const QList<std::pair<double, int>> expected{
        {-60.0, -60}, {-69.0, -90}, {-75.3, -90}, {-79.71, -90}, {-82.797, -90}};
    const auto updates = _told->updates();
    QCOMPARE(updates.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QVERIFY2(qAbs(updates[i].first - expected[i].first) < 1e-9, qPrintable(QString::number(i)));
        QCOMPARE(updates[i].second, expected[i].second);
    }
    QCOMPARE(_told->locks(), QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -82.8) przez 1.0s")});

    // The tag goes silent; the watchdog checks every second of real time, on time.
    QCOMPARE(test::read_on_loop<Qt::TimerType>([this] { return _scanner->watchdog_task->timerType(); }),
             std::optional<Qt::TimerType>(Qt::PreciseTimer));
    _now->store(109.5);
    QTRY_COMPARE(_told->dead_loops(), QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.5s > 6.0s)")});
    QCOMPARE(_told->locks().size(), 1);
    QCOMPARE(_told->scan_losses(), QStringList());
}

void TestProximityEndToEnd::unmeasured_reports_neither_count_nor_keep_alive()
{
    start_scanner();
    // A tag far away whose every fifth report carries the controller's "no value".
    advertise_at(100.0, -90);
    for (int report = 1; report <= 6; ++report) {
        const double now = 100.0 + 0.2 * report;
        if (report % 5 == 0) {
            _now->store(now);
            QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, 127), std::nullopt);
        } else {
            advertise_at(now, -90);
        }
    }
    QCOMPARE(_told->update_count(), 6);
    for (const auto& [smoothed, current] : _told->updates())
        QCOMPARE(current, -90);
    QCOMPARE(_told->locks(), QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -90.0) przez 1.2s")});

    // Reports without a measurement are no sign of life either.
    _now->store(107.0);
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, 127), std::nullopt);
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -32768), std::nullopt);
    QTest::qWait(300);
    QVERIFY(on_loop([] {}));
    QVERIFY(_told->dead_loops().isEmpty());
    _now->store(107.7);
    QTRY_COMPARE(_told->dead_loops(), QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.5s > 6.0s)")});
    QCOMPARE(_told->update_count(), 6);
}

void TestProximityEndToEnd::adapter_lost_while_protecting()
{
    start_scanner();
    advertise_at(100.0, -60);
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    QTRY_COMPARE(_told->scan_losses().size(), 1);
    QVERIFY(!_told->scan_losses().constFirst().isEmpty());

    // Without an adapter the tag is silent: protection still locks.
    _now->store(107.0);
    QTRY_COMPARE(_told->dead_loops(), QStringList{QStringLiteral("Utrata sygnału (Watchdog 7.0s > 6.0s)")});

    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, tag_address, tag_name), std::nullopt);
    // Scanning resumes by itself, and the average goes on from before the loss.
    come_back_at(108.0, -62);
    QCOMPARE(_told->scan_losses().size(), 1);
}

void TestProximityEndToEnd::cached_reports_while_refused_are_no_sign_of_life()
{
    start_scanner();
    advertise_at(100.0, -60);
    QCOMPARE(_bed.bluez.refuse_discovery(adapter, QStringLiteral("org.bluez.Error.InProgress")), std::nullopt);
    auto accept = qScopeGuard([this] { _bed.bluez.accept_discovery(adapter); });
    QCOMPARE(_bed.bluez.set_powered(adapter, false), std::nullopt);
    QCOMPARE(_bed.bluez.set_powered(adapter, true), std::nullopt);
    QTRY_COMPARE(_told->scan_losses(), (QStringList{QStringLiteral("adapter jest wyłączony"),
                                                    QStringLiteral("BlueZ odmawia skanowania, ponawiam próby")}));
    _now->store(107.0);
    QTRY_COMPARE(_told->dead_loops(), QStringList{QStringLiteral("Utrata sygnału (Watchdog 7.0s > 6.0s)")});

    // The tag's object in BlueZ changes while nothing discovers: no live value,
    // and no sign of life that would let the watchdog fire again later.
    const auto updates = _told->update_count();
    _now->store(108.0);
    QCOMPARE(_bed.bluez.set_rssi(adapter, tag_address, -58), std::nullopt);
    QTest::qWait(300);
    _now->store(115.0);
    QTest::qWait(1300);
    QCOMPARE(_told->update_count(), updates);
    QCOMPARE(_told->dead_loops().size(), 1);

    // Accepted: live reports count again, and re-arm the watchdog.
    accept.dismiss();
    QCOMPARE(_bed.bluez.accept_discovery(adapter), std::nullopt);
    QTRY_VERIFY(test::read_on_loop<bool>([this] { return _scanner->scanner->is_discovering(); }).value_or(false));
    advertise_at(116.0, -61);
    _now->store(122.5);
    QTRY_COMPARE(_told->dead_loops().size(), 2);
    QCOMPARE(_told->dead_loops().constLast(), QStringLiteral("Utrata sygnału (Watchdog 6.5s > 6.0s)"));
}

void TestProximityEndToEnd::bluez_restart_while_protecting_data()
{
    QTest::addColumn<int>("retry_ticks");
    QTest::newRow("quick restart") << 0;
    // Ten failed retries stand for 30 s at the default 3 s interval.
    QTest::newRow("gone for 30 s") << 10;
}

void TestProximityEndToEnd::bluez_restart_while_protecting()
{
    QFETCH(int, retry_ticks);
    start_scanner();
    advertise_at(100.0, -60);
    _bed.bluez.stop_service();
    QTRY_COMPARE(_told->scan_losses(), QStringList{QStringLiteral("usługa BlueZ nie działa")});

    _now->store(107.0);
    QTRY_COMPARE(_told->dead_loops(), QStringList{QStringLiteral("Utrata sygnału (Watchdog 7.0s > 6.0s)")});
    // Real time for the retries (200 ms each here); the scanner's clock jumps by the whole outage.
    _now->store(100.0 + 3.0 * retry_ticks + 7.0);
    QTest::qWait(200 * retry_ticks);
    QCOMPARE(_told->dead_loops().size(), 1);
    QCOMPARE(_told->scan_losses().size(), 1);

    QCOMPARE(_bed.bluez.start_service(), std::nullopt);
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, tag_address, tag_name), std::nullopt);
    const double back = _now->load() + 1.0;
    come_back_at(back, -62);
    // Told again only when the cause changed: a new BlueZ still without its adapter.
    const QStringList losses = _told->scan_losses();
    QCOMPARE(losses.constFirst(), QStringLiteral("usługa BlueZ nie działa"));
    QVERIFY(losses.size() == 1 || losses == (QStringList{losses.constFirst(), QStringLiteral("nie znaleziono adaptera")}));

    // Re-armed by the tag's return: the next silence is a dead loop again.
    _now->store(back + 6.5);
    QTRY_COMPARE(_told->dead_loops().size(), 2);
    QCOMPARE(_told->dead_loops().constLast(), QStringLiteral("Utrata sygnału (Watchdog 6.5s > 6.0s)"));
    QVERIFY(_told->locks().isEmpty());
}

void TestProximityEndToEnd::shared_name_data()
{
    QTest::addColumn<bool>("rotation");
    QTest::newRow("two devices") << false;
    // The tag's address changes: the old one is not heard again.
    QTest::newRow("address rotation") << true;
}

void TestProximityEndToEnd::shared_name()
{
    QFETCH(bool, rotation);
    QCOMPARE(_bed.bluez.add_device(adapter, twin_address, tag_name), std::nullopt);
    QCOMPARE(_bed.bluez.set_rssi(adapter, twin_address, 0), std::nullopt);
    start_scanner();
    double now = 100.0;
    for (int report = 0; report < 6; ++report, now += 0.5) {
        const bool from_twin = rotation ? report >= 3 : report % 2 == 1;
        advertise_at(now, -60, from_twin ? twin_address : tag_address);
    }
    // The same name keeps the average up whichever device sends it.
    QCOMPARE(_told->update_count(), 6);
    QCOMPARE(_told->shared_names(), rotation ? QList<int>{} : QList<int>{2});

    // One device alone for 10 s: the episode ends, at the latest with the watchdog's next check.
    now += 10.0;
    advertise_at(now, -60, rotation ? twin_address : tag_address);
    _now->store(now + 0.5);
    QTRY_COMPARE(_told->shared_names(), rotation ? QList<int>{} : (QList<int>{2, 0}));
    QVERIFY(_told->locks().isEmpty());
}

QTEST_GUILESS_MAIN(TestProximityEndToEnd)
#include "tst_proximity_end_to_end.moc"
