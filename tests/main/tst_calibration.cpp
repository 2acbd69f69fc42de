/*
 * Drives the calibration walk end to end against a mock BlueZ. A test requests a walk, sets signal
 * strengths on the mock, and waits for the calibration_done message that the core puts in
 * gui_queue; walk_until_answer does the feeding and the waiting. The cases check which reports
 * count, how the threshold follows from them, what becomes of a running protection, and what is
 * answered when BlueZ refuses, the adapter is gone or the walk is left early. One test bed serves
 * the whole class, so init and cleanup give each case its own adapter, devices and empty log.
 */
#include "ble_scanner/ble_session.h"
#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "main/controllers/calibration.h"
#include "main/controllers/protection.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "support/core_test_bed.h"
#include "support/failure_text.h"
#include "support/loop_probe.h"
#include "support/timer_probe.h"

#include <QtTest>


using namespace korvane;
using namespace korvane::test;

namespace {

const QString phone = QStringLiteral("11:22:33:44:55:66");
const QString other = QStringLiteral("66:55:44:33:22:11");
// Another device that advertises the phone's name.
const QString twin = QStringLiteral("11:22:33:44:55:77");
// A paired band that advertises no name: BlueZ writes its address instead.
const QString band = QStringLiteral("11:22:33:44:55:88");
// walk_until_answer sets a strength about every 100 ms, so roughly 15 reports fit in, enough to go
// through a list of five more than once.
constexpr std::chrono::milliseconds walk{1500};
// Long enough that Qt would choose a coarse timer by itself, which may end the walk 5 % early.
constexpr std::chrono::milliseconds long_walk{2500};
// Far longer than any answer waits: only leaving it ends such a walk.
constexpr std::chrono::milliseconds endless_walk{3600000};

} // namespace

// Qt Test runs the slots in the order they are declared, and calls init and cleanup around each
// data row, not just around each function.
class TestCalibration : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void threshold_data();
    void threshold();
    void measures_the_target_only_data();
    void measures_the_target_only();
    void no_report_from_the_target_fails();
    void only_reports_heard_during_the_walk_count_data();
    void only_reports_heard_during_the_walk_count();
    void protection_off_stays_off();
    void protection_pauses_during_the_walk_and_resumes();
    void scanner_that_cannot_start_still_answers();
    void walk_runs_on_a_precise_timer();
    void leaving_ends_the_walk_data();
    void leaving_ends_the_walk();

private:
    // Sends reports until the calibration's answer arrives.
    std::optional<CalibrationResult> walk_until_answer(const QList<std::pair<QString, int>>& reports);
    bool discovering();

    CoreTestBed _bed;
};

void TestCalibration::initTestCase()
{
    // An empty optional means success here. If this fails, Qt Test skips all the cases, which
    // could not run without the bed.
    QCOMPARE(_bed.start(), std::nullopt);
}

void TestCalibration::cleanupTestCase()
{
    QVERIFY(_bed.stop());
}

void TestCalibration::init()
{
    // The adapter comes first, since both devices are added to it.
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, phone, QStringLiteral("Phone")), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, other, QStringLiteral("Other")), std::nullopt);
    // Cleared last, so that cases counting log lines see nothing from the setup or from the case
    // before.
    _bed.log->clear();
}

void TestCalibration::cleanup()
{
    _bed.end_test(adapter);
}

// Each round empties the GUI queue and, while no answer is there, sets the next strength from the
// list, starting over at its end; an empty list only waits. The result is empty on a timeout and
// also when a second answer turns up, so a caller's QVERIFY(answer) checks for exactly one.
std::optional<CalibrationResult> TestCalibration::walk_until_answer(const QList<std::pair<QString, int>>& reports)
{
    // Far above the 2.5 s of the longest walk that ends by itself and far below the hour of
    // endless_walk, so a walk that fails to end when left shows up as a missing answer.
    QDeadlineTimer deadline(15000);
    int step = 0;
    std::optional<CalibrationResult> answer;
    while (!deadline.hasExpired()) {
        // The queue is drained even after an answer was found, which catches a second one in the
        // same batch. Messages of other kinds are dropped, so callers can't look for them
        // afterwards.
        while (auto message = gui_queue.take()) {
            if (message->kind != gui_message::calibration_done)
                continue;
            if (answer) {
                qWarning("a second calibration_done arrived");
                return std::nullopt;
            }
            answer = std::get<CalibrationResult>(message->payload);
        }
        if (answer) {
            // Exactly one answer: nothing else follows shortly after.
            QTest::qWait(300);
            while (auto message = gui_queue.take())
                if (message->kind == gui_message::calibration_done)
                    return std::nullopt;
            return answer;
        }
        if (!reports.isEmpty()) {
            // With five reports, steps 0 to 4 take them in order and step 5 begins again at the
            // first.
            const auto& [address, rssi] = reports[step++ % reports.size()];
            _bed.bluez.set_rssi(adapter, address, static_cast<qint16>(rssi));
        }
        QTest::qWait(100);
    }
    return std::nullopt;
}

bool TestCalibration::discovering()
{
    // Starts as true, so that a failed query which leaves it untouched does not pass for discovery
    // having ended.
    bool discovering = true;
    if (const auto error = _bed.bluez.is_discovering(adapter, &discovering))
        qWarning("%s", qPrintable(*error));
    return discovering;
}

void TestCalibration::threshold_data()
{
    QTest::addColumn<QList<int>>("samples");
    QTest::addColumn<std::optional<int>>("expected");

    // The sum of -193 over 3 is -64.33, cut towards zero to -64, and 10 less is -74. Rounding down
    // would give -75.
    QTest::newRow("average -64.33 gives -74") << QList<int>{-62, -65, -66} << std::optional<int>(-74);
    QTest::newRow("average -34.5 truncates to -34, gives -44") << QList<int>{-34, -35} << std::optional<int>(-44);
    QTest::newRow("average -85.9 gives -95, clamped to -90")
        << QList<int>{-85, -86, -86, -86, -86, -86, -86, -86, -86, -86} << std::optional<int>(-90);
    // -20 less 10 is -30, which lies above the upper limit of -40.
    QTest::newRow("a strong signal is clamped to -40") << QList<int>{-20} << std::optional<int>(-40);
    // Without samples there is no average, so the result is empty rather than a number.
    QTest::newRow("no samples") << QList<int>{} << std::optional<int>();
}

void TestCalibration::threshold()
{
    QFETCH(QList<int>, samples);
    QFETCH(std::optional<int>, expected);
    QCOMPARE(calibrated_threshold(samples), expected);
}

void TestCalibration::measures_the_target_only_data()
{
    QTest::addColumn<QString>("target");
    // Empty means that the target is found by its name; otherwise the address decides, whatever
    // the device is called.
    QTest::addColumn<QString>("followed_address");
    QTest::addColumn<QString>("measured");
    QTest::addColumn<QString>("noise");
    QTest::newRow("by name, another device near") << QStringLiteral("Phone") << QString() << phone << other;
    // Both devices are called "Phone", so matching by name would let the twin's -30 and -20 into
    // the average.
    QTest::newRow("the followed radio, a twin of its name near")
        << QStringLiteral("Phone") << phone << phone << twin;
    // No device here has the alias "Opaska", so only the address can lead to the band.
    QTest::newRow("the followed radio, advertising no name") << QStringLiteral("Opaska") << band << band << other;
}

void TestCalibration::measures_the_target_only()
{
    QFETCH(QString, target);
    QFETCH(QString, followed_address);
    QFETCH(QString, measured);
    QFETCH(QString, noise);
    QCOMPARE(_bed.bluez.add_device(adapter, twin, QStringLiteral("Phone")), std::nullopt);
    // BlueZ gives a nameless device its address with dashes as alias.
    QCOMPARE(_bed.bluez.add_device(adapter, band, QStringLiteral("11-22-33-44-55-88")), std::nullopt);
    request_calibration(target, walk, followed_address);
    // +127 is the controller's "no value", not a sample.
    const auto answer
        = walk_until_answer({{measured, -60}, {noise, -30}, {measured, 127}, {measured, -61}, {noise, -20}});
    QVERIFY(answer);
    QVERIFY(answer->success);
    // Only -60 and -61 count: the average truncates to -60.
    QCOMPARE(answer->new_threshold, std::optional<int>(-70));
    // The log names the requested target, even where the device was found by its address.
    QVERIFY(_bed.log->lines().contains(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: ") + target));
    // How many reports fit into the walk varies, so the count is left open. A mix of -60 and -61
    // averages to -60 point something, while a single 127 would push it far off: -60, 127 and -61
    // average to 2.
    QCOMPARE(_bed.log->lines().filter(QRegularExpression(QStringLiteral(
                 R"(^\[Core\] Kalibracja gotowa\. Próbki: \d+, Średnia: -60\.\d, Nowy próg: -70$)"))).size(), 1);
}

void TestCalibration::no_report_from_the_target_fails()
{
    // No device has this name and no address is given, so neither phone nor other may supply a
    // sample.
    request_calibration(QStringLiteral("Nobody"), walk);
    const auto answer = walk_until_answer({{phone, -60}, {other, -30}});
    QVERIFY(answer);
    QVERIFY(!answer->success);
    QCOMPARE(answer->new_threshold, std::nullopt);
    QCOMPARE(answer->text, QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
}

void TestCalibration::only_reports_heard_during_the_walk_count_data()
{
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("live_rssi"); // 0: the phone stays silent
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("text");
    // BlueZ keeps the phone's object with its last strength (-79 in the mock),
    // which the agent lists when it starts.
    QTest::newRow("silent phone, cached strength") << false << 0 << false
                                                   << QStringLiteral("Zbyt słaby sygnał/Brak urządzenia");
    // A refusal has its own text, so that it is not mistaken for a device out of reach.
    QTest::newRow("refused for the whole walk") << true << 0 << false << QStringLiteral("Błąd z Qt Bluetooth!");
    // One live sample is still enough.
    QTest::newRow("accepted during the walk, one live report") << true << -60 << true << QString();
}

void TestCalibration::only_reports_heard_during_the_walk_count()
{
    QFETCH(bool, refused);
    QFETCH(int, live_rssi);
    QFETCH(bool, success);
    QFETCH(QString, text);
    // Set before the request, so that the walk's first attempt to scan already meets the refusal.
    if (refused)
        QCOMPARE(_bed.bluez.refuse_discovery(adapter, QStringLiteral("org.bluez.Error.InProgress")), std::nullopt);
    request_calibration(QStringLiteral("Phone"), walk);
    // Time for the walk to run into the refusal before it is lifted, leaving about 1200 ms for a
    // new attempt and the report.
    QTest::qWait(300);
    if (refused && live_rssi)
        QCOMPARE(_bed.bluez.accept_discovery(adapter), std::nullopt);
    // Once discovery runs, one report; a refused walk hears nothing either way.
    if (live_rssi) {
        // A session that does not exist yet, or a loop that does not reply, counts as not
        // discovering, and the wait goes on.
        QTRY_VERIFY(read_on_loop<bool>([] {
                        const auto* session = BleSession::existing();
                        return session && session->is_discovering();
                    }).value_or(false));
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone, static_cast<qint16>(live_rssi)), std::nullopt);
    }
    // The empty list adds no reports, so the one sent above stays the only live sample.
    const auto answer = walk_until_answer({});
    QVERIFY(answer);
    QCOMPARE(answer->success, success);
    QCOMPARE(answer->text, text);
    QCOMPARE(answer->new_threshold, success ? std::optional<int>(-70) : std::nullopt);
    // Comparing the whole list also shows that the error is logged once for the walk, not once per
    // attempt.
    if (refused && !live_rssi)
        QCOMPARE(_bed.log->starting_with(QStringLiteral("Błąd kalibracji: ")),
                 QStringList{QStringLiteral("Błąd kalibracji: BlueZ odmawia skanowania, ponawiam próby "
                                            "(org.bluez.Error.InProgress: discovery refused)")});
}

void TestCalibration::protection_off_stays_off()
{
    request_calibration(QStringLiteral("Phone"), walk);
    QVERIFY(walk_until_answer({{phone, -60}}));
    // No protection ran before the walk, so none may be there after it.
    QVERIFY(!scanner.load());
}

void TestCalibration::protection_pauses_during_the_walk_and_resumes()
{
    // The reports below, -80 and -81, stay under -45 for 1.5 s, longer than the timeout of 1 s.
    on_start_protection({QStringLiteral("Phone"), -45, 1.0});
    // Holding the pointer keeps the paused scanner alive for the checks below, and keeps its
    // address from being reused, which the comparison with the resumed one relies on.
    const auto protecting = scanner.load();
    QTRY_VERIFY(read_on_loop<bool>([protecting] { return protecting->watchdog_task != nullptr; }).value_or(false));
    // Removed once protection is up, so that its absence at the end shows that neither the walk
    // nor the resuming wrote it.
    QFile::remove(QStringLiteral("config.json"));

    request_calibration(QStringLiteral("Phone"), walk);
    // Weak reports all through the walk: a running protection would lock.
    const auto answer = walk_until_answer({{phone, -80}, {phone, -81}});
    QVERIFY(answer);
    QVERIFY(answer->success);
    // The average lies between -80 and -81, is cut to -80 and gives -90, just at the lower limit.
    QCOMPARE(answer->new_threshold, std::optional<int>(-90));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna")).size(), 0);
    // An empty result, when the loop does not reply, fails here as well.
    QCOMPARE(read_on_loop<bool>([protecting] { return protecting->is_running; }), std::optional<bool>(false));

    const auto resumed = scanner.load();
    QVERIFY(resumed);
    QVERIFY(resumed != protecting);
    QCOMPARE(resumed->target_name, QStringLiteral("Phone"));
    // Protection comes back with its own -45, not with the -90 just measured.
    QCOMPARE(resumed->rssi_threshold.load(), -45.0);
    QCOMPARE(resumed->timeout_seconds.load(), 1.0);
    QTRY_VERIFY(read_on_loop<bool>([resumed] { return resumed->is_running && resumed->watchdog_task != nullptr; })
                    .value_or(false));
    QVERIFY(!QFile::exists(QStringLiteral("config.json")));
}

void TestCalibration::scanner_that_cannot_start_still_answers()
{
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    request_calibration(QStringLiteral("Phone"), walk);
    const auto answer = walk_until_answer({});
    QVERIFY(answer);
    QVERIFY(!answer->success);
    // The GUI gets the same general text as for a refusal; the log line carries the cause.
    QCOMPARE(answer->text, QStringLiteral("Błąd z Qt Bluetooth!"));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("Błąd kalibracji: ")).size(), 1);
}

void TestCalibration::walk_runs_on_a_precise_timer()
{
    // Being 5 % early would cut 125 ms off this walk.
    request_calibration(QStringLiteral("Phone"), long_walk);
    // The walk's timer is recognised on the loop by its interval alone.
    const auto walk_timer_types = [] {
        return read_on_loop<QList<Qt::TimerType>>([] { return single_shot_timer_types(long_walk.count()); })
            .value_or(QList<Qt::TimerType>{});
    };
    // The timer appears only after the request has been handled on the loop, so the first looks
    // may find none.
    QTRY_VERIFY(!walk_timer_types().isEmpty());
    QCOMPARE(walk_timer_types(), QList<Qt::TimerType>{Qt::PreciseTimer});
    // Lets the walk end by itself, so that it does not run on into the next case.
    QVERIFY(walk_until_answer({{phone, -60}}));
}

void TestCalibration::leaving_ends_the_walk_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::addColumn<bool>("scan_started");
    QTest::newRow("before the scan has started") << false << false;
    QTest::newRow("during the walk") << false << true;
    QTest::newRow("while protection pauses") << true << false;
    QTest::newRow("during the walk, protection paused") << true << true;
}

void TestCalibration::leaving_ends_the_walk()
{
    QFETCH(bool, protecting);
    QFETCH(bool, scan_started);
    std::shared_ptr<ProximityScanner> protection;
    if (protecting) {
        on_start_protection({QStringLiteral("Phone"), -45, 1.0});
        protection = scanner.load();
        QTRY_VERIFY(read_on_loop<bool>([protection] { return protection->watchdog_task != nullptr; }).value_or(false));
    }

    if (protecting && !scan_started) {
        // Both in one turn of the loop, so the abort comes while protection's scan is still
        // stopping, however quickly BlueZ answers the stop on a loaded machine.
        QVERIFY(on_loop([] {
            request_calibration(QStringLiteral("Phone"), endless_walk);
            on_abort_calibration();
        }));
    } else {
        request_calibration(QStringLiteral("Phone"), endless_walk);
        if (scan_started) {
            // The log line shows that the walk has begun, and the mock's state that BlueZ is
            // listening; reports sent earlier would go unheard.
            QTRY_VERIFY(_bed.log->lines().contains(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: Phone")));
            QTRY_VERIFY(discovering());
            // Samples taken before the walk was left set nothing either.
            for (int rssi : {-60, -61, -62}) {
                // If these samples were used, their average of -61 would give a threshold of -71.
                QCOMPARE(_bed.bluez.set_rssi(adapter, phone, static_cast<qint16>(rssi)), std::nullopt);
                QTest::qWait(50);
            }
        }
        on_abort_calibration();
    }
    // The device goes on reporting after the walk was left.
    const auto answer = walk_until_answer({{phone, -50}, {phone, -51}});

    QVERIFY(answer);
    QVERIFY(!answer->success);
    QCOMPARE(answer->new_threshold, std::nullopt);
    QCOMPARE(answer->text, QStringLiteral("Kalibracja przerwana"));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Kalibracja przerwana")).size(), 1);
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Kalibracja gotowa")).size(), 0);
    // Left while protection is still stopping, the walk never gets as far as its opening line. In
    // the other rows that line is logged once, even when the abort follows the request directly.
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Rozpoczynamy kalibracje")).size(),
             (protecting && !scan_started) ? 0 : 1);
    // Discovery must end only when no protection was running; a resumed one needs it again.
    if (!protecting) {
        QVERIFY(!scanner.load());
        QTRY_VERIFY(!discovering());
        return;
    }
    // Protection goes on as after a result, with its own settings.
    const auto resumed = scanner.load();
    QVERIFY(resumed);
    QVERIFY(resumed != protection);
    QCOMPARE(resumed->rssi_threshold, -45.0);
    QTRY_VERIFY(read_on_loop<bool>([resumed] { return resumed->is_running && resumed->watchdog_task != nullptr; })
                    .value_or(false));
}

// A core application supplies the event loop that qWait turns and needs no display.
QTEST_GUILESS_MAIN(TestCalibration)
#include "tst_calibration.moc"
