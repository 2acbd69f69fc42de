// Several devices advertising the followed name: traces of reports from
// several radios through a real ProximityScanner with an injected clock and the
// core's own reporter, checking its log line and what it posts to the window.

#include "ble_scanner/proximity_scanner.h"
#include "main/controllers/protection.h"
#include "main/runtime/globals.h"
#include "support/log_capture.h"

#include <QtTest>

#include <algorithm>
#include <memory>

using namespace korvane;

namespace {

const QString target = QStringLiteral("Tag");

// A report from radio A, B, C… (with the target's name unless `name` says
// otherwise), or with no radio a watchdog check.
struct Step {
    double time = 0.0;
    QString radio;
    QString name = target;
};
using Trace = QList<Step>;

Trace every(const QString& radio, double from, double until, double step, const QString& name = target)
{
    Trace reports;
    for (int i = 0; from + i * step <= until + 1e-9; ++i)
        reports << Step{from + i * step, radio, name};
    return reports;
}

// Watchdog checks once a second, as the running scanner makes them.
Trace checks(double from, double until)
{
    return every(QString(), from, until, 1.0);
}

Trace merged(std::initializer_list<Trace> traces)
{
    Trace all;
    for (const Trace& trace : traces)
        all << trace;
    std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.time < b.time; });
    return all;
}

BleRadio radio_named(const QString& letter)
{
    return {QBluetoothAddress(QStringLiteral("AA:BB:CC:00:00:0") + letter), {}};
}

QString warning(int devices)
{
    // Only counts of 2 to 4 come up here.
    return QStringLiteral("[Core] Uwaga: %1 urządzenia nadają nazwę %2").arg(devices).arg(target);
}

} // namespace

Q_DECLARE_METATYPE(Trace)

class TestSharedName : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        while (gui_queue.take()) {
        }
    }

    void traces_data();
    void traces();
    void macos_identifiers_tell_devices_apart();
    void name_is_logged_as_it_is();
    void resumed_run_starts_without_a_warning();
};

void TestSharedName::traces_data()
{
    QTest::addColumn<Trace>("trace");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QList<int>>("posted");

    const QString a = QStringLiteral("A");
    const QString b = QStringLiteral("B");
    const QString c = QStringLiteral("C");

    QTest::newRow("two devices interleaved")
        << merged({every(a, 0, 20, 1), every(b, 0.5, 20.5, 1)}) << QStringList{warning(2)} << QList<int>{2};
    QTest::newRow("one of them heard seldom, the episode lasts")
        << merged({every(a, 0, 30, 0.5), every(b, 0, 30, 4), checks(0, 30)}) << QStringList{warning(2)}
        << QList<int>{2};
    QTest::newRow("address rotation")
        << merged({every(a, 0, 10, 0.5), every(b, 10.5, 25, 0.5), checks(0, 25)}) << QStringList{}
        << QList<int>{};
    QTest::newRow("rotation, the new address at the old one's last report")
        << merged({every(a, 0, 10, 0.5), every(b, 10, 25, 0.5)}) << QStringList{} << QList<int>{};
    QTest::newRow("rotation with one late report of the old address")
        << merged({every(a, 0, 10, 0.5), every(b, 10, 25, 0.5), Trace{{10.3, a}}}) << QStringList{}
        << QList<int>{};
    QTest::newRow("the episode ends, a new one logs again")
        << merged({every(a, 0, 40, 1), every(b, 0.5, 5.5, 1), every(b, 25.5, 30.5, 1), checks(0, 40)})
        << QStringList{warning(2), warning(2)} << QList<int>{2, 0, 2};
    QTest::newRow("both fall silent: the watchdog ends the episode")
        << merged({every(a, 0, 5, 1), every(b, 0.5, 5.5, 1), checks(0, 20)}) << QStringList{warning(2)}
        << QList<int>{2, 0};
    QTest::newRow("three devices")
        << merged({every(a, 0, 10, 1), every(b, 0.3, 10.3, 1), every(c, 0.6, 10.6, 1)})
        << QStringList{warning(3)} << QList<int>{3};
    QTest::newRow("a third device joins the episode")
        << merged({every(a, 0, 20, 1), every(b, 0.5, 20.5, 1), every(c, 12.2, 20.2, 1)})
        << QStringList{warning(2)} << QList<int>{2, 3};
    QTest::newRow("another name from another radio")
        << merged({every(a, 0, 20, 1), every(b, 0.5, 20.5, 1, QStringLiteral("Other"))}) << QStringList{}
        << QList<int>{};
}

void TestSharedName::traces()
{
    QFETCH(Trace, trace);
    QFETCH(QStringList, logged);
    QFETCH(QList<int>, posted);

    // The clock starts well above zero, as a monotonic clock does.
    constexpr double base = 1000.0;
    double now = base;
    ProximityScanner scanner(target, -70, 3.0, {}, {}, [&now] { return now; });
    scanner.on_shared_name = shared_name_reporter(target);
    // The state a successful start leaves, without a radio.
    scanner.is_running = true;
    scanner.last_seen = now;
    test::LogCapture log;
    for (const Step& step : trace) {
        now = base + step.time;
        if (step.radio.isEmpty())
            scanner.watchdog();
        else
            scanner.detection_callback({step.name, -60, radio_named(step.radio)});
    }

    QCOMPARE(log.starting_with(QStringLiteral("[Core]")), logged);
    QList<int> devices;
    while (auto message = gui_queue.take()) {
        QCOMPARE(message->kind, gui_message::shared_name);
        devices << std::get<SharedName>(message->payload).devices;
    }
    QCOMPARE(devices, posted);
}

// Where the platform hides addresses, Qt's device identifiers tell the radios apart.
void TestSharedName::macos_identifiers_tell_devices_apart()
{
    double now = 1000.0;
    ProximityScanner scanner(target, -70, 3.0, {}, {}, [&now] { return now; });
    QList<int> told;
    scanner.on_shared_name = [&told](int devices) { told << devices; };
    const BleRadio first{{}, QBluetoothUuid(QUuid::createUuid())};
    const BleRadio second{{}, QBluetoothUuid(QUuid::createUuid())};
    for (int i = 0; i < 6; ++i) {
        now += 0.5;
        scanner.detection_callback({target, -60, i % 2 ? second : first});
    }
    QCOMPARE(told, QList<int>{2});
}

// A name with placeholders or a line break stays the name, on one line.
void TestSharedName::name_is_logged_as_it_is()
{
    test::LogCapture log;
    const auto report = shared_name_reporter(QStringLiteral("Band %1 %2\n[Core] x"));
    report(2);
    report(3);
    report(0);
    report(2);
    const QString logged = QStringLiteral("[Core] Uwaga: 2 urządzenia nadają nazwę Band %1 %2\\n[Core] x");
    QCOMPARE(log.lines(), QStringList(2, logged));
    QList<int> posted;
    while (auto message = gui_queue.take())
        posted << std::get<SharedName>(message->payload).devices;
    QCOMPARE(posted, (QList<int>{2, 3, 0, 2}));
}

// A calibration's pause ends in a fresh run that hears the devices afresh, so
// the window drops what the paused run warned of. (No loop runs here: the
// fresh run's start is dropped.)
void TestSharedName::resumed_run_starts_without_a_warning()
{
    const auto paused = std::make_shared<ProximityScanner>(target, -70, 3.0, ProximityScanner::ReasonCallback());
    scanner.exchange(paused);
    resume_protection(paused);
    const auto resumed = scanner.exchange(nullptr);
    QVERIFY(resumed && resumed != paused);
    QVERIFY(resumed->on_shared_name);
    QList<int> posted;
    while (auto message = gui_queue.take()) {
        QCOMPARE(message->kind, gui_message::shared_name);
        posted << std::get<SharedName>(message->payload).devices;
    }
    QCOMPARE(posted, QList<int>{0});
}

QTEST_GUILESS_MAIN(TestSharedName)
#include "tst_shared_name.moc"
