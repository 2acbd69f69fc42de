// The scanner against a plain model of its lock rule, over randomized traces:
// RSSI walks, silences, bursts, values equal to the threshold, timeouts from 0
// to 10 s and other devices in between. Every lock and dead-loop report (its
// time, callback and reason) must be the model's.

#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "common/number_format.h"

#include <QtTest>

#include <algorithm>
#include <optional>
#include <random>

using namespace korvane;

namespace {

const QString target = QStringLiteral("Tag");
// Names that must never count as the target.
const QStringList strangers{QStringLiteral("Other"), QStringLiteral("Beacon-7"), QStringLiteral("tag"),
                            QStringLiteral("Tag "), QStringLiteral("TagX"), QString()};

// Clock times are whole milliseconds from a start well above zero, turned into
// seconds the same way for the model and the scanner.
constexpr double start_seconds = 1000.0;
double seconds_at(qint64 ms)
{
    return start_seconds + static_cast<double>(ms) / 1000.0;
}

struct Event {
    qint64 ms = 0;
    bool is_check = false; // one watchdog check; otherwise an advertisement report
    QString name;
    int rssi = 0;
};

struct Trace {
    QString target_name;
    int threshold = 0;
    double timeout = 0.0;
    bool with_dead_loop_callback = true;
    QList<Event> events;
};

struct Report {
    qint64 ms = 0;
    QString callback; // "lock" or "dead"
    QString reason;
    bool operator==(const Report&) const = default;
};

QString describe(const Report& report)
{
    return QStringLiteral("%1 ms %2 \"%3\"").arg(report.ms).arg(report.callback, report.reason);
}

// The lock rule as written, nothing more: moving average, strict weak test, a
// weak period whose first sample never locks, a lock once it lasts the timeout,
// and a watchdog that fires once per silence longer than 6 s. Either lock ends
// the weak period.
QList<Report> model_reports(const Trace& trace)
{
    QList<Report> reports;
    std::optional<double> smoothed, weak_since;
    double last_seen = start_seconds;
    bool fired = false;
    const QString dead_callback = trace.with_dead_loop_callback ? QStringLiteral("dead") : QStringLiteral("lock");
    for (const Event& event : trace.events) {
        const double now = seconds_at(event.ms);
        if (event.is_check) {
            if (!fired && now - last_seen > 6.0) {
                fired = true;
                weak_since.reset();
                reports.append({event.ms, dead_callback,
                                QStringLiteral("Utrata sygnału (Watchdog %1s > 6.0s)").arg(format_one_decimal(now - last_seen))});
            }
        } else if (!trace.target_name.isEmpty() && event.name == trace.target_name) {
            last_seen = now;
            fired = false;
            smoothed = smoothed ? 0.3 * event.rssi + 0.7 * *smoothed : double(event.rssi);
            if (*smoothed >= trace.threshold) {
                weak_since.reset();
            } else if (!weak_since) {
                weak_since = now;
            } else if (now - *weak_since >= trace.timeout) {
                reports.append({event.ms, QStringLiteral("lock"),
                                QStringLiteral("Niski sygnał (EMA RSSI: %1) przez %2s")
                                    .arg(format_one_decimal(*smoothed), format_one_decimal(now - *weak_since))});
                weak_since.reset();
            }
        }
    }
    return reports;
}

// How often the traces reached the edges of the rule, so that a generator that
// stops reaching them is noticed.
struct EdgeCounts {
    int threshold_value_ends_period = 0;
    int lock_at_exactly_timeout = 0;
    int lock_with_zero_timeout = 0;
    int burst_lock = 0; // a lock less than 5 ms after the weak period began
    int check_at_exactly_limit = 0;
    int dead_loops = 0;
    int dead_loops_through_lock_callback = 0;
    int dead_loops_in_weak_period = 0; // the device's return must start a new period
    int locks = 0;
};

// Plays the trace into a real scanner, started the way a successful start
// leaves it, with a clock the trace sets.
QList<Report> scanner_reports(const Trace& trace, EdgeCounts& edges)
{
    QList<Report> reports;
    qint64 now_ms = 0;
    ProximityScanner scanner(
        trace.target_name, trace.threshold, trace.timeout,
        [&](const QString& reason) { reports.append({now_ms, QStringLiteral("lock"), reason}); },
        trace.with_dead_loop_callback
            ? ProximityScanner::ReasonCallback(
                  [&](const QString& reason) { reports.append({now_ms, QStringLiteral("dead"), reason}); })
            : ProximityScanner::ReasonCallback(),
        [&] { return seconds_at(now_ms); });
    scanner.is_running = true;
    scanner.last_seen = seconds_at(0);
    bool ends_period = false;
    scanner.on_rssi_update = [&](double smoothed, int) { ends_period = ends_period && smoothed == trace.threshold; };

    for (const Event& event : trace.events) {
        now_ms = event.ms;
        const qsizetype before = reports.size();
        if (event.is_check) {
            if (seconds_at(now_ms) - scanner.last_seen == scanner.watchdog_threshold)
                ++edges.check_at_exactly_limit;
            const bool weak = scanner.weak_signal_start.has_value();
            scanner.watchdog();
            if (reports.size() > before) {
                ++edges.dead_loops;
                edges.dead_loops_in_weak_period += weak;
                edges.dead_loops_through_lock_callback += !trace.with_dead_loop_callback;
            }
            continue;
        }
        const std::optional<double> weak_since = scanner.weak_signal_start;
        ends_period = weak_since.has_value();
        scanner.detection_callback({event.name, event.rssi});
        if (ends_period && event.name == trace.target_name)
            ++edges.threshold_value_ends_period;
        if (reports.size() > before) {
            const double elapsed = seconds_at(now_ms) - *weak_since;
            ++edges.locks;
            edges.lock_at_exactly_timeout += elapsed == trace.timeout;
            edges.lock_with_zero_timeout += trace.timeout == 0.0;
            edges.burst_lock += elapsed < 0.005;
        }
    }
    return reports;
}

// One trace from one seed: the target's reports at a walking pace, in bursts
// and after silences, with an RSSI that wanders across the threshold and sits
// on it, and strangers' reports scattered over the same time.
Trace make_trace(quint32 seed)
{
    std::mt19937 random(seed);
    const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto chance = [&](int percent) { return uniform(1, 100) <= percent; };

    Trace trace;
    trace.target_name = chance(2) ? QString() : target;
    trace.threshold = uniform(-90, -40);
    switch (uniform(0, 4)) {
    case 0: trace.timeout = 0.0; break;
    case 1: case 2: trace.timeout = uniform(1, 10); break;
    case 3: trace.timeout = uniform(1, 40) / 4.0; break;
    default: trace.timeout = uniform(1, 9999) / 1000.0; break;
    }
    trace.with_dead_loop_callback = !chance(20);

    const qint64 duration_ms = uniform(20, 80) * 1000;
    int rssi = chance(30) ? trace.threshold : uniform(-95, -35);
    int drift = 0;
    int hold_at_threshold = 0;
    qint64 ms = chance(50) ? 0 : uniform(0, 3000);
    const auto next_rssi = [&] {
        if (hold_at_threshold > 0) {
            --hold_at_threshold;
            return trace.threshold;
        }
        if (chance(4)) {
            hold_at_threshold = uniform(3, 25);
            return trace.threshold;
        }
        if (chance(8))
            drift = uniform(-2, 2);
        rssi = std::clamp(rssi + drift + uniform(-4, 4), -100, -30);
        return chance(3) ? uniform(-100, -30) : rssi;
    };
    if (chance(25)) {
        // A weak start at t - 3k that one sample of t + 7k lifts to exactly t.
        const int k = uniform(1, 3);
        for (int count = uniform(1, 4); count > 0; --count) {
            trace.events.append({ms, false, target, trace.threshold - 3 * k});
            ms += uniform(0, 1000);
        }
        trace.events.append({ms, false, target, trace.threshold + 7 * k});
        ms += uniform(0, 1000);
        hold_at_threshold = uniform(0, 10);
    }
    while (ms < duration_ms) {
        const int mode = uniform(1, 100);
        if (mode <= 8) {
            // A burst: many reports within a few milliseconds.
            for (int count = uniform(2, 30); count > 0; --count) {
                trace.events.append({ms, false, target, next_rssi()});
                ms += uniform(0, 2);
            }
        } else {
            trace.events.append({ms, false, target, next_rssi()});
            ms += uniform(50, 1500);
        }
        if (chance(6)) {
            ms += uniform(0, 12000);
            // Whole seconds, so that silences end exactly on a watchdog check.
            if (chance(40))
                ms = (ms / 1000 + 1) * 1000;
        } else if (chance(5)) {
            ms = (ms / 1000 + 1) * 1000;
        }
    }
    const int stranger_reports = uniform(0, 6) * int(duration_ms / 1000);
    for (int i = 0; i < stranger_reports; ++i) {
        const QString& name = strangers[uniform(0, int(strangers.size()) - 1)];
        trace.events.append({uniform(0, int(duration_ms)), false, name, chance(20) ? trace.threshold : uniform(-100, -30)});
    }
    // The watchdog checks every second from the start, on past the last report.
    for (qint64 check = 1000; check <= duration_ms + 14000; check += 1000)
        trace.events.append({check, true, QString(), 0});
    // A check due at the same millisecond as a report runs first.
    std::stable_sort(trace.events.begin(), trace.events.end(), [](const Event& a, const Event& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.is_check > b.is_check;
    });
    return trace;
}

QString describe_trace(const Trace& trace, qint64 until_ms)
{
    QStringList lines{QStringLiteral("target \"%1\", threshold %2, timeout %3 s, %4")
                          .arg(trace.target_name)
                          .arg(trace.threshold)
                          .arg(format_shortest_real(trace.timeout),
                               trace.with_dead_loop_callback ? QStringLiteral("dead-loop callback")
                                                             : QStringLiteral("lock callback only"))};
    QStringList recent;
    for (const Event& event : trace.events) {
        if (event.ms > until_ms)
            break;
        if (event.is_check)
            recent << QStringLiteral("  %1 ms check").arg(event.ms);
        else
            recent << QStringLiteral("  %1 ms \"%2\" %3").arg(event.ms).arg(event.name).arg(event.rssi);
    }
    lines << QStringLiteral("the trace up to there (last 40 events):");
    lines << recent.mid(std::max<qsizetype>(0, recent.size() - 40));
    return lines.join(u'\n');
}

// The first place the two lists of reports part, or empty when they agree.
QString first_divergence(quint32 seed, const Trace& trace, const QList<Report>& expected,
                         const QList<Report>& actual)
{
    for (qsizetype i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        const Report* model = i < expected.size() ? &expected[i] : nullptr;
        const Report* scanner = i < actual.size() ? &actual[i] : nullptr;
        if (model && scanner && *model == *scanner)
            continue;
        const qint64 at = std::max(model ? model->ms : 0, scanner ? scanner->ms : 0);
        return QStringLiteral("seed %1, report %2:\n  model:   %3\n  scanner: %4\n%5")
            .arg(seed)
            .arg(i)
            .arg(model ? describe(*model) : QStringLiteral("(none)"),
                 scanner ? describe(*scanner) : QStringLiteral("(none)"), describe_trace(trace, at));
    }
    return {};
}

} // namespace

class TestReferenceModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scanner_reports_what_the_model_reports_data();
    void scanner_reports_what_the_model_reports();
    void traces_reach_the_edges();
};

void TestReferenceModel::initTestCase()
{
    // The watchdog's log lines would only bury the failure messages.
    set_log_sink([](const QString&) {});
}

void TestReferenceModel::cleanupTestCase()
{
    set_log_sink({});
}

void TestReferenceModel::scanner_reports_what_the_model_reports_data()
{
    QTest::addColumn<quint32>("first_seed");
    QTest::addColumn<quint32>("last_seed");
    for (quint32 first = 1; first <= 1000; first += 100)
        QTest::addRow("seeds %u-%u", first, first + 99) << first << first + 99;
}

void TestReferenceModel::scanner_reports_what_the_model_reports()
{
    QFETCH(quint32, first_seed);
    QFETCH(quint32, last_seed);
    for (quint32 seed = first_seed; seed <= last_seed; ++seed) {
        const Trace trace = make_trace(seed);
        EdgeCounts edges;
        const QString divergence = first_divergence(seed, trace, model_reports(trace), scanner_reports(trace, edges));
        QVERIFY2(divergence.isEmpty(), qPrintable(divergence));
    }
}

void TestReferenceModel::traces_reach_the_edges()
{
    EdgeCounts edges;
    for (quint32 seed = 1; seed <= 1000; ++seed)
        scanner_reports(make_trace(seed), edges);
    const QString counts = QStringLiteral("locks %1, dead loops %2 (%3 through the lock callback), threshold value "
                                          "ending a period %4, lock at exactly the timeout %5, with timeout 0 %6, "
                                          "within a burst %7, check at exactly 6 s of silence %8, "
                                          "dead loop within a weak period %9")
                               .arg(edges.locks)
                               .arg(edges.dead_loops)
                               .arg(edges.dead_loops_through_lock_callback)
                               .arg(edges.threshold_value_ends_period)
                               .arg(edges.lock_at_exactly_timeout)
                               .arg(edges.lock_with_zero_timeout)
                               .arg(edges.burst_lock)
                               .arg(edges.check_at_exactly_limit)
                               .arg(edges.dead_loops_in_weak_period);
    QVERIFY2(edges.locks >= 1000 && edges.dead_loops >= 500 && edges.dead_loops_through_lock_callback >= 50
                 && edges.threshold_value_ends_period >= 50 && edges.lock_at_exactly_timeout >= 50
                 && edges.lock_with_zero_timeout >= 50 && edges.burst_lock >= 50 && edges.check_at_exactly_limit >= 50
                 && edges.dead_loops_in_weak_period >= 50,
             qPrintable(counts));
}

QTEST_GUILESS_MAIN(TestReferenceModel)
#include "tst_reference_model.moc"
