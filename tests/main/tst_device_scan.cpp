/*
 * Tests the search for nearby devices, alone and beside a running protection, against a mock
 * BlueZ. A test requests a scan, sets signal strengths on the mock while it listens, and reads the
 * messages that come back through gui_queue. next_message takes them in order and drops what it
 * passes over, so the order of the calls in a test also checks the order of posting. The later
 * cases share BlueZ's discovery between a scan and protection, and take the service away and bring
 * it back under both.
 */
#include "ble_scanner/ble_scan.h"
#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "main/controllers/device_scan.h"
#include "main/controllers/protection.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "support/core_test_bed.h"
#include "support/failure_text.h"
#include "support/loop_probe.h"

#include <QtTest>


using namespace korvane;
using namespace korvane::test;

namespace {
const QString phone = QStringLiteral("11:22:33:44:55:66");
}

class TestDeviceScan : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void names_data();
    void names();
    void scan_lists_each_named_device_once();
    void paired_devices_are_told_and_listed_under_bluez_name();
    void scan_without_adapter_posts_the_empty_list();
    void scan_beside_protection_leaves_every_report_to_it();
    void bluez_restart_while_protecting();

private:
    // Waits for the next message of `kind`, keeping count of live updates on the way;
    // without a kind it only counts until the time is up.
    std::optional<GuiMessage> next_message(std::optional<GuiMessageKind> kind, int timeout_ms);
    // The phone near by and protection on for it, its first live status taken.
    void protect_phone();
    // Until discovery runs for protection, what BlueZ hears is not reported.
    void wait_for_protection_scan();

    CoreTestBed _bed;
    // Counted by next_message alone; live updates still in the queue are not in it.
    int _live_updates = 0;
};

void TestDeviceScan::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
}

void TestDeviceScan::cleanupTestCase()
{
    QVERIFY(_bed.stop());
}

void TestDeviceScan::init()
{
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    // The counter belongs to the object, which all the cases share, so it would otherwise carry
    // over.
    _live_updates = 0;
    _bed.log->clear();
}

void TestDeviceScan::cleanup()
{
    _bed.end_test(adapter);
}

// Returns the first message of the wanted kind and leaves those behind it in the queue. Messages
// ahead of it are lost, apart from the count of live updates, which includes a returned one.
std::optional<GuiMessage> TestDeviceScan::next_message(std::optional<GuiMessageKind> kind, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        while (auto message = gui_queue.take()) {
            if (message->kind == gui_message::update_live_status)
                ++_live_updates;
            // An empty kind equals no message, so the loop then goes on until the time is up.
            if (message->kind == kind)
                return message;
        }
        QTest::qWait(20);
    }
    return std::nullopt;
}

void TestDeviceScan::names_data()
{
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("duplicates once, unnamed left out")
        << QStringList{QStringLiteral("Band"), QStringLiteral(""), QStringLiteral("Band"), QStringLiteral("Tag"),
                       QStringLiteral("")}
        << QStringList{QStringLiteral("Band"), QStringLiteral("Tag")};
    // The order is that of the code points, without regard to language or case: "Z" is 0x5A, "a"
    // 0x61, "Ł" 0x141 and "ż" 0x17C.
    QTest::newRow("capitals before small letters, Polish letters after both")
        << QStringList{QStringLiteral("żuk"), QStringLiteral("Zeta"), QStringLiteral("alfa"), QStringLiteral("Łoś"),
                       QStringLiteral("Alfa"), QStringLiteral("zeta")}
        << QStringList{QStringLiteral("Alfa"), QStringLiteral("Zeta"), QStringLiteral("alfa"), QStringLiteral("zeta"),
                       QStringLiteral("Łoś"), QStringLiteral("żuk")};
    // In UTF-16 the emoji's surrogates (0xD83D…) would sort before U+FFFD.
    QTest::newRow("beyond the basic plane after everything in it")
        << QStringList{QStringLiteral("🚶 walker"), QStringLiteral("\uFFFD box"), QStringLiteral("Ż")}
        << QStringList{QStringLiteral("Ż"), QStringLiteral("\uFFFD box"), QStringLiteral("🚶 walker")};
    QTest::newRow("nothing named") << QStringList{QStringLiteral(""), QStringLiteral("")} << QStringList{};
}

void TestDeviceScan::names()
{
    QFETCH(QStringList, seen);
    QFETCH(QStringList, expected);
    QList<BleReport> reports;
    for (const QString& name : seen)
        reports << BleReport{name, -60};
    QCOMPARE(sorted_device_names(reports), expected);
}

void TestDeviceScan::scan_lists_each_named_device_once()
{
    // Five devices make three names: "Alpha" is there twice, and the fourth has only its address
    // with dashes as alias, which counts as no name.
    const QList<std::pair<QString, QString>> devices{
        {QStringLiteral("00:00:00:00:00:01"), QStringLiteral("beta")},
        {QStringLiteral("00:00:00:00:00:02"), QStringLiteral("Alpha")},
        {QStringLiteral("00:00:00:00:00:03"), QStringLiteral("Alpha")},
        {QStringLiteral("00:00:00:00:00:04"), QStringLiteral("00-00-00-00-00-04")},
        {QStringLiteral("00:00:00:00:00:05"), QStringLiteral("Łoś")}};
    for (const auto& [address, alias] : devices)
        QCOMPARE(_bed.bluez.add_device(adapter, address, alias), std::nullopt);

    request_device_scan(std::chrono::milliseconds(1500));
    // Gives discovery time to start, with about 1200 ms of the scan left for the reports.
    QTest::qWait(300);
    for (const auto& [address, alias] : devices)
        QCOMPARE(_bed.bluez.set_rssi(adapter, address, -61), std::nullopt);
    const auto message = next_message(gui_message::update_devices, 10000);
    QVERIFY(message);
    QCOMPARE(std::get<QStringList>(message->payload),
             (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"), QStringLiteral("Łoś")}));
    // One scan posts one list, with nothing following shortly after.
    QVERIFY(!next_message(gui_message::update_devices, 300));
}

// A phone pairs once and then advertises under rotating addresses without a
// name; BlueZ resolves them to the identity it paired with, whose name it keeps.
void TestDeviceScan::paired_devices_are_told_and_listed_under_bluez_name()
{
    // Nameless when it is added; its name comes only with the pairing further down.
    const QString band = QStringLiteral("00:00:00:00:00:0B");
    // Never paired, but called the same as the phone, so it must not take the phone's place in the
    // map of paired names.
    const QString stranger = QStringLiteral("00:00:00:00:00:0C");
    const QList<std::pair<QString, QString>> devices{
        {phone, QStringLiteral("Phone")},
        {band, QStringLiteral("00-00-00-00-00-0B")},
        {stranger, QStringLiteral("Phone")}};
    for (const auto& [address, alias] : devices)
        QCOMPARE(_bed.bluez.add_device(adapter, address, alias), std::nullopt);
    QCOMPARE(_bed.bluez.pair_device(adapter, phone, {}), std::nullopt);
    // A protection run's discovery is under way, so the scan joins it: its
    // reports keep the nameless advertisement BlueZ first saw, as Qt caches it.
    on_start_protection({QStringLiteral("Phone"), -90, 5.0});
    // Discovery has to be running before the band gets its name, or the reports would not hold the
    // nameless state that this case is about.
    QTest::qWait(300);
    QCOMPARE(_bed.bluez.pair_device(adapter, band, QStringLiteral("Opaska Ani")), std::nullopt);

    request_device_scan(std::chrono::milliseconds(1000));
    QTest::qWait(300);
    for (const auto& [address, alias] : devices)
        QCOMPARE(_bed.bluez.set_rssi(adapter, address, -61), std::nullopt);
    // The map has to come before the list: a list posted first would be dropped here, and the wait
    // for it below would then fail.
    const auto paired = next_message(gui_message::paired_devices, 10000);
    QVERIFY(paired);
    // "Phone" leads to the paired address, although the stranger reports under the same name.
    const QHash<QString, QString> expected{{QStringLiteral("Phone"), phone}, {QStringLiteral("Opaska Ani"), band}};
    QCOMPARE(std::get<PairedDevices>(paired->payload).address_by_name, expected);
    const auto message = next_message(gui_message::update_devices, 1000);
    QVERIFY(message);
    // The two devices called "Phone" give one entry, and the band appears under the name from its
    // pairing.
    QCOMPARE(std::get<QStringList>(message->payload),
             (QStringList{QStringLiteral("Opaska Ani"), QStringLiteral("Phone")}));
}

void TestDeviceScan::scan_without_adapter_posts_the_empty_list()
{
    QString error;
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    request_device_scan(std::chrono::milliseconds(500));
    // The window is told why before the empty list comes.
    const auto failure = next_message(gui_message::device_scan_failed, 10000);
    QVERIFY(failure);
    const auto message = next_message(gui_message::update_devices, 1000);
    QVERIFY(message);
    // A failed scan still ends with a list, so whoever waits for one is not left waiting.
    QCOMPARE(std::get<QStringList>(message->payload), QStringList());
    const QStringList errors = _bed.log->starting_with(QStringLiteral("Scan error: "));
    QCOMPARE(errors.size(), 1);
    // Something must follow the prefix: an error without a reason would not help.
    QVERIFY(errors.first().size() > QStringLiteral("Scan error: ").size());
    QCOMPARE(QStringLiteral("Scan error: ") + std::get<QString>(failure->payload), errors.first());
}

// Works in a fixed order: the device, protection, its discovery, then a report. At -50 against a
// threshold of -90 the phone counts as near. A failed check returns only from this helper, so
// callers have to ask currentTestFailed() before they go on.
void TestDeviceScan::protect_phone()
{
    QCOMPARE(_bed.bluez.add_device(adapter, phone, QStringLiteral("Phone")), std::nullopt);
    on_start_protection({QStringLiteral("Phone"), -90, 5.0});
    wait_for_protection_scan();
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone, -50), std::nullopt);
    QVERIFY(next_message(gui_message::update_live_status, 10000));
}

void TestDeviceScan::wait_for_protection_scan()
{
    // Protection or its scanner not being there yet counts as not ready, and the wait goes on.
    QTRY_VERIFY(read_on_loop<bool>([] {
                    const auto protecting = scanner.load();
                    return protecting && protecting->scanner && protecting->scanner->is_discovering();
                }).value_or(false));
}

void TestDeviceScan::scan_beside_protection_leaves_every_report_to_it()
{
    protect_phone();
    if (QTest::currentTestFailed())
        return;
    // protect_phone() has already counted the first live status.
    _live_updates = 0;

    request_device_scan(std::chrono::milliseconds(1000));
    constexpr int reports = 12;
    // Twelve reports 150 ms apart take 1.8 s, while the scan lasts 1 s. Some therefore come after
    // it has ended, when protection must go on hearing them.
    for (int i = 0; i < reports; ++i) {
        // Alternates between -50 and -51, so no two reports in a row carry the same strength.
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone, static_cast<qint16>(-50 - i % 2)), std::nullopt);
        QTest::qWait(150);
    }
    const auto devices = next_message(gui_message::update_devices, 10000);
    QVERIFY(devices);
    QCOMPARE(std::get<QStringList>(devices->payload), QStringList{QStringLiteral("Phone")});
    // Each try first collects messages for 50 ms and then compares the count, which already holds
    // those passed over while waiting for the list. The count must match exactly, so a lost report
    // fails.
    QTRY_COMPARE((next_message(std::nullopt, 50), _live_updates), reports);
}

void TestDeviceScan::bluez_restart_while_protecting()
{
    // The same reason is expected in the message to the window, in the scan error and in the log.
    const QString gone = QStringLiteral("usługa BlueZ nie działa");
    protect_phone();
    if (QTest::currentTestFailed())
        return;
    QString error;

    _bed.bluez.stop_service();
    const auto lost = next_message(gui_message::scan_lost, 10000);
    QVERIFY(lost);
    QCOMPARE(std::get<QString>(lost->payload), gone);
    // "Skanuj" meanwhile answers at once instead of listening to nothing for its 5 s.
    request_device_scan(DEVICE_SCAN_DURATION);
    // The limit of 1 s lies well below the length of the scan, so an answer that came only after
    // listening would be too late.
    const auto nothing = next_message(gui_message::update_devices, 1000);
    QVERIFY(nothing);
    QCOMPARE(std::get<QStringList>(nothing->payload), QStringList());
    QCOMPARE(_bed.log->starting_with(QStringLiteral("Scan error: ")), QStringList{QStringLiteral("Scan error: ") + gone});

    QCOMPARE(_bed.bluez.start_service(), std::nullopt);
    // The restarted service knows neither adapter nor phone, so both are added again.
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, phone, QStringLiteral("Phone")), std::nullopt);
    // Protection goes on by itself, and so does the next scan.
    wait_for_protection_scan();
    // A live status after this report shows that protection hears the phone again without having
    // been restarted.
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone, -51), std::nullopt);
    QVERIFY(next_message(gui_message::update_live_status, 10000));
    request_device_scan(std::chrono::milliseconds(1000));
    QTest::qWait(300);
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone, -52), std::nullopt);
    const auto devices = next_message(gui_message::update_devices, 10000);
    QVERIFY(devices);
    QCOMPARE(std::get<QStringList>(devices->payload), QStringList{QStringLiteral("Phone")});
    // Between the two, the new BlueZ may have been asked before its adapter was there.
    const QStringList told = _bed.log->starting_with(QStringLiteral("[Bluetooth] "));
    // Also guards constFirst() and constLast() below, which must not be called on an empty list.
    QVERIFY2(told.size() >= 2, qPrintable(told.join(u'\n')));
    QCOMPARE(told.constFirst(), QStringLiteral("[Bluetooth] Skanowanie przerwane: ") + gone);
    QCOMPARE(told.constLast(), QStringLiteral("[Bluetooth] Skanowanie wznowione"));
    // Leaves out the first and last line: of four lines, mid(1, 2) takes the second and third, and
    // of two it takes none.
    for (const QString& between : told.mid(1, told.size() - 2))
        QCOMPARE(between, QStringLiteral("[Bluetooth] Skanowanie nie działa: nie znaleziono adaptera"));
}

QTEST_GUILESS_MAIN(TestDeviceScan)
#include "tst_device_scan.moc"
