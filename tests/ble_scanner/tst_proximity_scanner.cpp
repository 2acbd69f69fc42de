/*
 * Plays hand-written traces of reports, watchdog checks and setting changes into a
 * ProximityScanner and compares what it tells its owner with an expected list of strings.
 * ScannerTrace owns the scanner and the clock it reads; the callbacks and the log sink all append
 * to one list, so the order between a log line, a hook and a lock is checked too. The scanner is
 * marked as running by hand and its watchdog is called directly, so no radio, timer or real
 * waiting takes part. Tests that need a hook or a followed radio must set it on the scanner before
 * play(), since steps act at once.
 */
#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"

#include <QtTest>

using namespace korvane;

// Drives a scanner through a trace of timed events against a clock the test
// sets, and records everything it reports, in order.
class ScannerTrace {
public:
    // The two flags decide whether a real callback or an empty one is passed, which lets a test
    // see what the watchdog does when its own callback, or both, are absent.
    ScannerTrace(const QString& target, double threshold, double timeout, bool with_dead_loop,
                 bool with_lock = true)
        : scanner(target, threshold, timeout,
                  with_lock ? ProximityScanner::ReasonCallback([this](const QString& reason) {
                      // The prefix tells which callback ran: the same reason text can arrive
                      // through the lock callback or the dead-loop callback.
                      events << QStringLiteral("lock ") + reason;
                  })
                            : ProximityScanner::ReasonCallback(),
                  with_dead_loop ? ProximityScanner::ReasonCallback([this](const QString& reason) {
                      events << QStringLiteral("dead ") + reason;
                  })
                                 : ProximityScanner::ReasonCallback(),
                  [this] { return now; })
    {
        // The average is written with three decimals, so small floating-point differences do not
        // reach the string comparison.
        scanner.on_rssi_update = [this](double smoothed, int current) {
            events << QStringLiteral("update %1 %2").arg(smoothed, 0, 'f', 3).arg(current);
        };
        // Log lines go into the same list as the callbacks, so a test can require that the
        // watchdog logs before it calls back.
        set_log_sink([this](const QString& line) { events << QStringLiteral("log ") + line; });
        // The state a successful start leaves, without a radio.
        scanner.is_running = true;
        // Silence is counted from here when no report has come yet: a check at 7 on an untouched
        // scanner sees 7.0 s.
        scanner.last_seen = now;
    }
    // The sink captures this object, so it has to be taken down before the event list is
    // destroyed; a later log line would otherwise write to freed memory.
    ~ScannerTrace() { set_log_sink({}); }

    // Steps: "T name rssi [radio]" (a report; name "~" for a device without
    // one; radio a letter, none for a report without one), "T check" (one
    // watchdog check), "T stop", "T limits threshold timeout",
    // "T hold S" (weak-signal locks held off for S seconds), "T release" (the
    // hold ended).
    void play(const QString& trace)
    {
        // Steps run in the order written and nothing sorts them, so a trace has to list its times
        // in rising order itself.
        for (const QString& step : trace.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList words = step.simplified().split(QLatin1Char(' '));
            // Each time is an offset from the base, not from the previous step: "5.5" sets the
            // clock to 1005.5. The clock must move before the step acts, because the scanner reads
            // it while handling the step.
            now = base + words[0].toDouble();
            if (words[1] == QLatin1String("check")) {
                scanner.watchdog();
            } else if (words[1] == QLatin1String("stop")) {
                scanner.stop({});
            } else if (words[1] == QLatin1String("limits")) {
                scanner.set_limits(words[2].toDouble(), words[3].toDouble());
            } else if (words[1] == QLatin1String("hold")) {
                scanner.hold_weak_locks(words[2].toDouble());
            } else if (words[1] == QLatin1String("release")) {
                scanner.end_weak_lock_hold();
            } else {
                // The keywords are tested first, so a device cannot be called "check", "stop",
                // "limits", "hold" or "release" here, and a name cannot contain a space.
                const QString name = words[1] == QLatin1String("~") ? QString() : words[1];
                scanner.detection_callback({name, words[2].toInt(), words.size() > 3 ? radio(words[3]) : BleRadio{}});
            }
        }
    }

    // The letter becomes the last hex digit of the address, so it must be 0-9 or A-F: "A" gives
    // AA:BB:CC:00:00:0A.
    static BleRadio radio(const QString& letter)
    {
        return {QBluetoothAddress(QStringLiteral("AA:BB:CC:00:00:0") + letter), {}};
    }

    // The clock starts well above zero, as a monotonic clock does.
    static constexpr double base = 1000.0;
    // The clock and the event list are declared before the scanner because its callbacks use both:
    // members are built in this order and destroyed in reverse, so they outlive it.
    double now = base;
    QStringList events;
    ProximityScanner scanner;
};

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table for the
// one without the ending, which then runs once per row.
class TestProximityScanner : public QObject {
    Q_OBJECT

private slots:
    void smoothing_and_locks_data();
    void smoothing_and_locks();
    void followed_radio_data();
    void followed_radio();
    void watchdog_data();
    void watchdog();
    void changed_limits_data();
    void changed_limits();
    void watchdog_falls_back_to_lock_callback();
    void watchdog_with_no_callback_only_logs();
    void ignored_reports_leave_last_seen();
    void throwing_callback_keeps_watchdog_alive();
    void weak_periods_and_holds_data();
    void weak_periods_and_holds();
    void idle_wait_data();
    void idle_wait();
};

// Drops the average updates and nothing else. Log lines, dead loops and hook events stay in, so an
// unexpected one of those still fails the comparison.
static QStringList locks_only(const QStringList& events)
{
    QStringList locks;
    for (const QString& event : events)
        if (!event.startsWith(QLatin1String("update")))
            locks << event;
    return locks;
}

void TestProximityScanner::smoothing_and_locks_data()
{
    QTest::addColumn<double>("threshold");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("expected");

    // The new average is 0.3 of the report plus 0.7 of the old average: 0.3 * -80 + 0.7 * -60 =
    // -66.
    QTest::newRow("first sample taken as is, then moving average")
        << -90.0 << 3.0 << "0 Phone -60; 1 Phone -80"
        << QStringList{QStringLiteral("update -60.000 -60"), QStringLiteral("update -66.000 -80")};
    QTest::newRow("first weak sample never locks, lock at the delay not before")
        << -70.0 << 3.0 << "0 Phone -80; 1 Phone -80; 2 Phone -80; 2.9 Phone -80; 3 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s")};
    // The second report brings the average to 0.3 * -56 + 0.7 * -76 = -70, just the threshold, so
    // the period from 0 ends. A new one begins at 2 with -76, and the averages -80.2, -83.14 and
    // -85.198 follow; the lock comes at 5, 3 s after 2.
    QTest::newRow("smoothed value equal to the threshold is not weak and ends the period")
        << -70.0 << 3.0 << "0 Phone -76; 1 Phone -56; 2 Phone -90; 3 Phone -90; 4 Phone -90; 5 Phone -90"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -85.2) przez 3.0s")};
    // The report at 0 begins the period and the one at 0.5 is the first that can find the delay
    // passed, hence 0.5s in the reason.
    QTest::newRow("timeout 0 still needs a second weak sample")
        << -70.0 << 0.0 << "0 Phone -80; 0.5 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 0.5s")};
    // The lock at 3 ends the period, the report at 4 begins another, and 3 s later, at 7, it locks
    // again.
    QTest::newRow("a signal that stays weak locks again one delay later")
        << -70.0 << 3.0 << "0 Phone -80; 1 Phone -80; 2 Phone -80; 3 Phone -80; 4 Phone -80; 5 Phone -80; 6 Phone -80; 7 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s"),
                       QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s")};
    // One accepted report begins a weak period, so any of the others counted by mistake would
    // lock, the delay being 1 s.
    QTest::newRow("other, unnamed and differently cased devices are ignored")
        << -70.0 << 1.0 << "0 Phone -80; 1 Other -99; 1.5 ~ -99; 2 phone -99; 2.5 PhoneX -99"
        << QStringList{};
    // The -40 lifts the average to -68, above the threshold. The next period starts at 2 with
    // -71.6 and is only 2 s old at 4, short of the 2.5 s delay; counted from 0 it would have
    // locked at 3.
    QTest::newRow("a strong sample in between restarts the delay")
        << -70.0 << 2.5 << "0 Phone -80; 1 Phone -80; 1.5 Phone -40; 2 Phone -80; 3 Phone -90; 4 Phone -90"
        << QStringList{};
}

void TestProximityScanner::smoothing_and_locks()
{
    QFETCH(double, threshold);
    QFETCH(double, timeout);
    QFETCH(QString, trace);
    QFETCH(QStringList, expected);

    ScannerTrace run(QStringLiteral("Phone"), threshold, timeout, true);
    run.play(trace);
    // A row whose expected list starts with an update is compared with the full event list; other
    // rows, including those that expect nothing, are compared without the updates.
    const bool updates_expected = !expected.isEmpty() && expected.first().startsWith(QLatin1String("update"));
    QCOMPARE(updates_expected ? run.events : locks_only(run.events), expected);
}

void TestProximityScanner::weak_periods_and_holds_data()
{
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("expected");

    const QString dead_log = QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (7.0s > 6.0s)");
    const QString dead = QStringLiteral("dead Utrata sygnału (Watchdog 7.0s > 6.0s)");
    const QString weak_lock = QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s");
    const QString began = QStringLiteral("weak began");
    const QString ended = QStringLiteral("weak ended");
    QTest::newRow("a weak period is told when it begins and when a strong report ends it")
        << "0 Phone -80; 1 Phone -80; 2 Phone -40" << QStringList{began, ended};
    // The hook has to say that the period ended before the lock callback runs, so the order of the
    // list matters here.
    QTest::newRow("a weak-signal lock ends the period before it is reported")
        << "0 Phone -80; 1 Phone -80; 3 Phone -80" << QStringList{began, ended, weak_lock};
    QTest::newRow("the watchdog's lock ends the period")
        << "0 Phone -80; 7 check" << QStringList{began, ended, dead_log, dead};
    // The hold set at 1.5 lasts until 301.5. The reports from 2 to 6 span 4 s, more than the 3 s
    // delay, and would lock without it.
    QTest::newRow("a hold ends the period under way and no weak period comes through it")
        << "0 Phone -80; 1 Phone -80; 1.5 hold 300; 2 Phone -80; 3 Phone -80; 4 Phone -80; 5 Phone -80; 6 Phone -80"
        << QStringList{began, ended};
    QTest::newRow("a stop ends the period")
        << "0 Phone -80; 1 stop" << QStringList{began, ended};
    // Reports heard during a hold still count as signs of life: silence runs from the one at 2, so
    // the check at 9 finds 7.0 s.
    QTest::newRow("the watchdog still locks during a hold")
        << "0 hold 300; 1 Phone -80; 2 Phone -80; 9 check" << QStringList{dead_log, dead};
    // The hold runs from 0.5 to 5.5, and the report at exactly 5.5 is already past it and begins
    // the period. At 7.5 that is 2 s old, at 8.5 it is 3 s old and locks.
    QTest::newRow("after the hold a weak signal begins a new period and locks one delay later")
        << "0 Phone -80; 0.5 hold 5; 1 Phone -80; 5 Phone -80; 5.5 Phone -80; 7.5 Phone -80; 8.5 Phone -80"
        << QStringList{began, ended, began, ended, weak_lock};
    // The weak report at 1 falls in the hold and leaves no start time behind: the period begins at
    // 2.5, after the release, and locks at 5.5.
    QTest::newRow("a hold ended early lets the next weak report begin a period")
        << "0 hold 300; 1 Phone -80; 2 release; 2.5 Phone -80; 4 Phone -80; 5.5 Phone -80"
        << QStringList{began, ended, weak_lock};
}

// The hook a warning before the lock follows, and the hold its answer sets.
void TestProximityScanner::weak_periods_and_holds()
{
    QFETCH(QString, trace);
    QFETCH(QStringList, expected);

    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, true);
    // Set before play() so that a period beginning with the very first report is recorded.
    run.scanner.on_weak_period = [&run](bool began) {
        run.events << (began ? QStringLiteral("weak began") : QStringLiteral("weak ended"));
    };
    run.play(trace);
    QCOMPARE(locks_only(run.events), expected);
}

void TestProximityScanner::followed_radio_data()
{
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("the radio counts under any name or none")
        << "0 ~ -80 A; 1 Other -80 A" << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 1.0s")};
    // Were radio B counted, its -40 would lift the average to -68 and end the period; ignored, it
    // leaves the lock at 1 in place.
    QTest::newRow("the name from another radio counts for nothing")
        << "0 Phone -80 A; 0.5 Phone -40 B; 1 Phone -80 A"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 1.0s")};
    QTest::newRow("a report without a radio is not it") << "0 Phone -80; 1 Phone -80" << QStringList{};
    QTest::newRow("another radio under the name warns of nothing")
        << "0 Phone -60 A; 0.5 Phone -60 B; 1 Phone -60 A; 1.5 Phone -60 B; 2 Phone -60 A; 2.5 Phone -60 B; 3 Phone -60 A"
        << QStringList{};
    // Radio A was last heard at 0, so the check at 6.5 sees 6.5 s of silence. Had B's report at 6
    // counted, it would be 0.5 s.
    QTest::newRow("the watchdog waits for the radio alone")
        << "0 Phone -60 A; 3 Phone -60 B; 6 Phone -60 B; 6.5 check"
        << QStringList{QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (6.5s > 6.0s)"),
                       QStringLiteral("dead Utrata sygnału (Watchdog 6.5s > 6.0s)")};
}

// A paired device followed by its radio: the name no longer decides.
void TestProximityScanner::followed_radio()
{
    QFETCH(QString, trace);
    QFETCH(QStringList, expected);

    ScannerTrace run(QStringLiteral("Phone"), -70.0, 1.0, true);
    run.scanner.target_radio = ScannerTrace::radio(QStringLiteral("A"));
    // locks_only() keeps these entries, so a shared-name call during any row makes the comparison
    // fail.
    run.scanner.on_shared_name = [&run](int devices) { run.events << QStringLiteral("shared %1").arg(devices); };
    run.play(trace);
    QCOMPARE(locks_only(run.events), expected);
}

void TestProximityScanner::idle_wait_data()
{
    QTest::addColumn<QString>("trace");
    // Times of the last input, in the trace's seconds; absent: the source cannot tell.
    QTest::addColumn<QList<double>>("inputs");
    QTest::addColumn<QStringList>("expected");

    const QString dead = QStringLiteral("dead Utrata sygnału (Watchdog 7.0s > 6.0s)");
    // The last input lies 20 s before the trace starts, so at 3 the computer has been idle for 23
    // s, more than the 15 required.
    QTest::newRow("idle long enough: the lock comes at the delay")
        << "0 Phone -80; 1 Phone -80; 3 Phone -80" << QList<double>{-20.0}
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s")};
    // The last input is at 2, so idleness is 1 s at 3, 8 s at 10, 14.5 s at 16.5 and 15 s at 17,
    // where the lock comes. Its reason counts the whole weak period from 0, hence 17.0s.
    QTest::newRow("in use: the lock waits until 15 s after the last input")
        << "0 Phone -80; 3 Phone -80; 10 Phone -80; 16.5 Phone -80; 17 Phone -80" << QList<double>{2.0}
        << QStringList{QStringLiteral("idle wait true"), QStringLiteral("idle wait false"), QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 17.0s")};
    // The -30 brings the average to 0.3 * -30 + 0.7 * -80 = -65, above the threshold, so the wait
    // is called off without a lock.
    QTest::newRow("a strong report ends the wait with the weak period")
        << "0 Phone -80; 3 Phone -80; 4 Phone -30" << QList<double>{2.0}
        << QStringList{QStringLiteral("idle wait true"), QStringLiteral("idle wait false")};
    QTest::newRow("a source that cannot tell does not hold the lock")
        << "0 Phone -80; 3 Phone -80" << QList<double>{}
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s")};
    // Someone used the computer half a second before the check at 10, yet 7 s of silence since the
    // report at 3 locks at once, after the wait is told to be over.
    QTest::newRow("the watchdog's lock never waits")
        << "0 Phone -80; 3 Phone -80; 10 check" << QList<double>{9.5}
        << QStringList{QStringLiteral("idle wait true"), QStringLiteral("idle wait false"),
                       QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (7.0s > 6.0s)"), dead};
}

// The wait for idleness, with an idle source the test sets: the lock goes on
// waiting while someone uses the computer.
void TestProximityScanner::idle_wait()
{
    QFETCH(QString, trace);
    QFETCH(QList<double>, inputs);
    QFETCH(QStringList, expected);

    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, true);
    run.scanner.idle_seconds_required = 15.0;
    // An empty list becomes nullopt, meaning unknown, which differs from an idle time of zero.
    // Otherwise the idle time follows the trace's clock from the last entry of the list.
    run.scanner.idle_source = [&run, inputs]() -> std::optional<double> {
        if (inputs.isEmpty())
            return std::nullopt;
        return run.now - (ScannerTrace::base + inputs.last());
    };
    run.scanner.on_idle_wait = [&run](bool waiting) {
        run.events << QStringLiteral("idle wait %1").arg(waiting ? QStringLiteral("true") : QStringLiteral("false"));
    };
    run.play(trace);
    QCOMPARE(locks_only(run.events), expected);
}

void TestProximityScanner::watchdog_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("expected");

    const QString fired7 = QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (7.0s > 6.0s)");
    const QString dead7 = QStringLiteral("dead Utrata sygnału (Watchdog 7.0s > 6.0s)");

    // The check at 6 finds exactly 6.0 s and does not fire, the one at 7 does, and those at 8 and
    // 9 stay quiet because nothing was heard in between.
    QTest::newRow("never seen after start: fires once, after more than 6 s")
        << "Phone" << "1 check; 2 check; 3 check; 4 check; 5 check; 6 check; 7 check; 8 check; 9 check"
        << QStringList{fired7, dead7};
    QTest::newRow("exactly 6 s of silence is not enough")
        << "Phone" << "6 check" << QStringList{};
    // The report at 10 restarts the count: 6.0 s at 16 is not enough, 7.0 s at 17 is, and 18 does
    // not repeat it.
    QTest::newRow("a return re-arms it and the next silence fires again")
        << "Phone" << "7 check; 8 check; 10 Phone -60; 16 check; 17 check; 18 check"
        << QStringList{fired7, dead7, fired7, dead7};
    // The average goes on from -85, so the report at 10 gives -77.5, still weak. If the period
    // from 0 had survived the dead loop, it would be 10 s old and lock at once.
    QTest::newRow("a return after a dead loop starts a new weak period instead of locking")
        << "Phone" << "0 Phone -85; 1 Phone -85; 8 check; 10 Phone -60; 10.5 Phone -60; 11 Phone -60"
        << QStringList{fired7, dead7};
    QTest::newRow("an empty target accepts nothing and fires after 6 s")
        << "" << "3 ~ -50; 7 check" << QStringList{fired7, dead7};
    // The checks are called by hand even after the stop, so the scanner itself has to ignore them.
    QTest::newRow("no check after stop")
        << "Phone" << "5 stop; 7 check; 20 check" << QStringList{};
}

void TestProximityScanner::watchdog()
{
    QFETCH(QString, target);
    QFETCH(QString, trace);
    QFETCH(QStringList, expected);

    ScannerTrace run(target, -70.0, 3.0, true);
    run.play(trace);
    QCOMPARE(locks_only(run.events), expected);
}

// Limits changed while running (threshold -70, delay 3 s before): a lock
// comes neither sooner than the new limits say nor later than a restart's.
void TestProximityScanner::changed_limits_data()
{
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("expected");

    const QString fired7 = QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (7.0s > 6.0s)");
    const QString dead7 = QStringLiteral("dead Utrata sygnału (Watchdog 7.0s > 6.0s)");
    // The signal was already weak under the old threshold, so the time since 0 still counts and
    // the lock comes at 3.
    QTest::newRow("a higher threshold keeps the weak period")
        << "0 Phone -80; 1 Phone -80; 1.5 limits -60 3; 3 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 3.0s")};
    // Still weak at -75 against -72, but the period starts over with the report at 3.5. At 5 it is
    // 1.5 s old, though 5 s have passed since the first report; the lock comes at 6.5.
    QTest::newRow("a lower threshold begins it again at the next weak report")
        << "0 Phone -75; 1 Phone -75; 1.5 limits -72 3; 3.5 Phone -75; 5 Phone -75; 6.5 Phone -75"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -75.0) przez 3.0s")};
    QTest::newRow("a threshold below the average ends the weak signal")
        << "0 Phone -75; 1 Phone -75; 1.5 limits -80 3; 3 Phone -75; 4 Phone -75" << QStringList{};
    // At 2 the new 1.5 s delay has already passed, but changing limits does not lock by itself:
    // the next weak report does, at 2.5.
    QTest::newRow("a shorter delay locks at the next weak report once it has passed")
        << "0 Phone -80; 1 Phone -80; 2 limits -70 1.5; 2.5 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 2.5s")};
    QTest::newRow("a longer delay is waited for")
        << "0 Phone -80; 1 Phone -80; 2 limits -70 5; 3 Phone -80; 4 Phone -80; 5 Phone -80"
        << QStringList{QStringLiteral("lock Niski sygnał (EMA RSSI: -80.0) przez 5.0s")};
    QTest::newRow("the average goes on")
        << "0 Phone -60; 1 limits -50 3; 2 Phone -80"
        << QStringList{QStringLiteral("update -60.000 -60"), QStringLiteral("update -66.000 -80")};
    // Changing the limits is no sign of life: silence still runs from the report at 0, so the
    // check at 7 fires and the one at 8 does not repeat it.
    QTest::newRow("the silence goes on counting, and locks once")
        << "0 Phone -60; 3 limits -50 3; 4 check; 7 check; 8 check" << QStringList{fired7, dead7};
}

void TestProximityScanner::changed_limits()
{
    QFETCH(QString, trace);
    QFETCH(QStringList, expected);

    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, true);
    run.play(trace);
    const bool updates_expected = !expected.isEmpty() && expected.first().startsWith(QLatin1String("update"));
    QCOMPARE(updates_expected ? run.events : locks_only(run.events), expected);
}

void TestProximityScanner::watchdog_falls_back_to_lock_callback()
{
    // Without a dead-loop callback the same reason arrives through the lock callback, so silence
    // still locks.
    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, false);
    run.play(QStringLiteral("6.5 check"));
    QCOMPARE(run.events, (QStringList{
        QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (6.5s > 6.0s)"),
        QStringLiteral("lock Utrata sygnału (Watchdog 6.5s > 6.0s)")}));
}

void TestProximityScanner::watchdog_with_no_callback_only_logs()
{
    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, false, false);
    // Two checks but one log line: the watchdog counts as fired even when there was nobody to
    // call.
    run.play(QStringLiteral("8 check; 9 check"));
    QCOMPARE(run.events,
             QStringList{QStringLiteral("log [Watchdog] DEAD LOOP — urządzenie utracone (8.0s > 6.0s)")});
}

void TestProximityScanner::ignored_reports_leave_last_seen()
{
    ScannerTrace run(QStringLiteral("Phone"), -70.0, 3.0, true);
    run.play(QStringLiteral("2 Other -50; 4 ~ -50; 5 phone -50"));
    QCOMPARE(run.scanner.last_seen, ScannerTrace::base);
    // An ignored report must not seed the average either, or the first real one would be blended
    // with a stranger's signal.
    QVERIFY(!run.scanner.smoothed_rssi.has_value());
    run.play(QStringLiteral("5.5 Phone -50"));
    QCOMPARE(run.scanner.last_seen, ScannerTrace::base + 5.5);
}

// A failing callback is reported and the scanner keeps guarding.
void TestProximityScanner::throwing_callback_keeps_watchdog_alive()
{
    int calls = 0;
    double now = 1000.0;
    // Built directly rather than through ScannerTrace, whose callbacks do not throw. The lock
    // callback is left empty, so the throwing one is the only way out for the reason.
    ProximityScanner scanner(
        QStringLiteral("Phone"), -70.0, 3.0, {},
        [&](const QString&) {
            ++calls;
            throw std::runtime_error("lock refused");
        },
        [&] { return now; });
    QStringList lines;
    set_log_sink([&](const QString& line) { lines << line; });
    scanner.is_running = true;
    scanner.last_seen = now;
    now += 7;
    scanner.watchdog();
    // This report re-arms the watchdog, so a second call proves that the first exception left the
    // scanner working.
    scanner.detection_callback({QStringLiteral("Phone"), -60});
    now += 7;
    scanner.watchdog();
    // The sink refers to a local list, so it is removed before the checks below, which may return
    // early, and before the list goes out of scope.
    set_log_sink({});
    QCOMPARE(calls, 2);
    QVERIFY(lines.contains(QStringLiteral("[ERROR] lock refused")));
}

// Supplies main() with a QCoreApplication and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestProximityScanner)
#include "tst_proximity_scanner.moc"
