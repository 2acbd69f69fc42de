// The words for every cause of a Bluetooth problem, from what BlueZ and Qt's
// agent report to what the window shows after "⚠  Bluetooth: ".

#include "ble_scanner/ble_failure.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QTest>

// Lets a BleFailure be stored in a table column and fetched again, for which Qt Test needs a
// declared metatype. The macro has to stand at global scope, before the first
// addColumn<BleFailure>.
Q_DECLARE_METATYPE(korvane::BleFailure)

using namespace korvane;

class TestBleFailure : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds this slot by its _data suffix and runs the test of the same name once for each
    // row it adds.
    void each_cause_has_its_polish_text_data();
    void each_cause_has_its_polish_text();
};

void TestBleFailure::each_cause_has_its_polish_text_data()
{
    QTest::addColumn<BleFailure>("failure");
    QTest::addColumn<QString>("shown");
    const QString off = QStringLiteral("adapter jest wyłączony");
    const QString no_adapter = QStringLiteral("nie znaleziono adaptera");
    const QString gone = QStringLiteral("usługa BlueZ nie działa");
    const QString refused = QStringLiteral("BlueZ odmawia skanowania, ponawiam próby");
    const QString denied = QStringLiteral("brak uprawnień do skanowania");
    // Qt's text goes in as a marker that no expected text contains, so a row fails if it reaches
    // the window.
    const auto agent = [](QBluetoothDeviceDiscoveryAgent::Error error) {
        return ble_failure_from_agent(error, QStringLiteral("Qt's own text"));
    };
    const auto bluez = [](const char* name) {
        return ble_failure_from_dbus(QString::fromLatin1(name), QStringLiteral("BlueZ's own text"));
    };
    QTest::newRow("agent: adapter off") << agent(QBluetoothDeviceDiscoveryAgent::PoweredOffError) << off;
    QTest::newRow("agent: no adapter")
        << agent(QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError) << no_adapter;
    QTest::newRow("agent: permission") << agent(QBluetoothDeviceDiscoveryAgent::MissingPermissionsError) << denied;
    // Agent errors without words of their own show the enum's number: InputOutputError is 1,
    // UnknownError is 100.
    QTest::newRow("agent: input/output error")
        << agent(QBluetoothDeviceDiscoveryAgent::InputOutputError) << QStringLiteral("nieznany błąd (1)");
    QTest::newRow("agent: unknown error")
        << agent(QBluetoothDeviceDiscoveryAgent::UnknownError) << QStringLiteral("nieznany błąd (100)");
    // Three error names share one text; the scan tests refuse discovery with the same three and
    // expect retries.
    QTest::newRow("BlueZ: another scan in progress") << bluez("org.bluez.Error.InProgress") << refused;
    QTest::newRow("BlueZ: powering up") << bluez("org.bluez.Error.NotReady") << refused;
    QTest::newRow("BlueZ: controller failed") << bluez("org.bluez.Error.Failed") << refused;
    QTest::newRow("bus: access denied") << bluez("org.freedesktop.DBus.Error.AccessDenied") << denied;
    QTest::newRow("BlueZ: not authorized") << bluez("org.bluez.Error.NotAuthorized") << denied;
    QTest::newRow("bus: no BlueZ") << bluez("org.freedesktop.DBus.Error.ServiceUnknown") << gone;
    QTest::newRow("bus: BlueZ hung") << bluez("org.freedesktop.DBus.Error.NoReply") << gone;
    QTest::newRow("bus: adapter object gone") << bluez("org.freedesktop.DBus.Error.UnknownObject") << no_adapter;
    // A name without a mapping is shown whole in the brackets, so the window still tells which
    // error came.
    QTest::newRow("BlueZ: something new")
        << bluez("org.bluez.Error.Unexpected") << QStringLiteral("nieznany błąd (org.bluez.Error.Unexpected)");
    // Here the detail is empty, so the detail check in the test is skipped for these two rows.
    QTest::newRow("the program: adapter off") << BleFailure{BleCause::adapter_off, QString()} << off;
    QTest::newRow("the program: BlueZ gone") << BleFailure{BleCause::service_gone, QString()} << gone;
}

void TestBleFailure::each_cause_has_its_polish_text()
{
    QFETCH(BleFailure, failure);
    QFETCH(QString, shown);
    QCOMPARE(ble_failure_text(failure), shown);
    // The window puts "Bluetooth: " before it: never twice.
    QVERIFY(!shown.contains(QStringLiteral("Bluetooth")));
    // The log keeps what the platform said, for whoever reads it.
    const QString logged = ble_failure_log_text(failure);
    // The log text has to begin with the very words of the window; what the platform said may
    // follow them.
    QVERIFY(logged.startsWith(shown));
    // Unknown causes skip this check, and so do failures with an empty detail, where contains()
    // would be true for any text.
    if (failure.cause != BleCause::unknown && !failure.detail.isEmpty())
        QVERIFY2(logged.contains(failure.detail), qPrintable(logged));
}

QTEST_GUILESS_MAIN(TestBleFailure)
#include "tst_ble_failure.moc"
