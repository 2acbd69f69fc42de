#include "support/failure_text.h"
#include "system_controller/lock_fixture.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QtTest>

#include <memory>

using namespace korvane;
using namespace korvane::test;

// The session bus was there at start and is gone now (its daemon ended with
// the session, or crashed). Qt keeps the lost connection with the last error
// anyone met on it; each way must say why it fails now.
class TestLockSessionBusLost : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void each_way_names_its_own_error();

private:
    std::unique_ptr<PrivateBus> _session_bus;
    std::unique_ptr<PrivateBus> _system_bus;
    FakeXdgScreensaver _xdg;
    std::unique_ptr<LockCaller> _caller;
};

void TestLockSessionBusLost::initTestCase()
{
    _session_bus = std::make_unique<PrivateBus>(PrivateBus::Role::Session);
    QCOMPARE(_session_bus->start(), std::nullopt);
    _system_bus = std::make_unique<PrivateBus>(PrivateBus::Role::System);
    QCOMPARE(_system_bus->start(), std::nullopt);
    QCOMPARE(_xdg.install(), std::nullopt);
    _caller = std::make_unique<LockCaller>();
}

void TestLockSessionBusLost::each_way_names_its_own_error()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    // What the tray's set-up leaves behind on the connection when no
    // StatusNotifierItem tray runs.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                            QStringLiteral("/StatusNotifierWatcher"),
                                            QStringLiteral("org.kde.StatusNotifierWatcher"),
                                            QStringLiteral("RegisterStatusNotifierHost")));
    QVERIFY2(bus.lastError().message().contains(QLatin1String("StatusNotifierWatcher")),
             qPrintable(bus.lastError().message()));
    _session_bus.reset();
    QTRY_VERIFY(!QDBusConnection::sessionBus().isConnected());

    QVERIFY(_caller->lock());

    // What connecting says now.
    const QString probe_name = QStringLiteral("korvane-test-probe");
    const QString now = QDBusConnection::connectToBus(QDBusConnection::SessionBus, probe_name).lastError().message();
    QDBusConnection::disconnectFromBus(probe_name);
    QVERIFY(!now.isEmpty());
    QString expected = QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ");
    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "org.cinnamon.ScreenSaver",
                                "org.mate.ScreenSaver", "org.xfce.ScreenSaver"})
        expected += QLatin1String(service) + QStringLiteral(": session bus unavailable (") + now
            + QStringLiteral("); ");
    expected += QStringLiteral("xdg-screensaver: exit status 1; logind: GetSessionByPID: The name "
                               "org.freedesktop.login1 was not provided by any .service files, no XDG_SESSION_ID "
                               "to fall back on");
    QCOMPARE(_caller->take_lines(), QStringList{expected});
}

QTEST_GUILESS_MAIN(TestLockSessionBusLost)
#include "tst_lock_session_bus_lost.moc"
