/*
 * Runs the screen lock in a process whose session bus address leads to a socket that does not
 * exist, beside a private system bus and a fake xdg-screensaver. The address is set once, before
 * any connection, and both tests share the resulting fixture; leftover runs and log lines are
 * drained before each. One test puts a logind mock on the system bus and expects a confirmed lock,
 * the other runs without it and expects one error line naming each failed way.
 */
#include "support/failure_text.h"
#include "system_controller/lock_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace korvane;
using namespace korvane::test;

// A process with no session bus at all (a bare window manager, a service): the
// session-bus ways fail at once with their reason and the others are still tried.
class TestLockWithoutSessionBus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void logind_still_locks();
    void every_failed_way_is_named_at_once();

private:
    QTemporaryDir _folder;
    QString _dead_socket;
    std::unique_ptr<PrivateBus> _system_bus;
    FakeXdgScreensaver _xdg;
    // Declared last, so it is destroyed first, while the system bus and the fake still exist.
    std::unique_ptr<LockCaller> _caller;
};

void TestLockWithoutSessionBus::initTestCase()
{
    QVERIFY(_folder.isValid());
    // Set before Qt first connects to the session bus.
    _dead_socket = _folder.filePath(QStringLiteral("no-session-bus"));
    // Nothing creates this file in the fresh folder, so connecting fails with "No such file or
    // directory", the reason expected below.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(_dead_socket));
    _system_bus = std::make_unique<PrivateBus>(PrivateBus::Role::System);
    QCOMPARE(_system_bus->start(), std::nullopt);
    QCOMPARE(_xdg.install(), std::nullopt);
    _caller = std::make_unique<LockCaller>();
}

void TestLockWithoutSessionBus::init()
{
    // An inherited session id would give logind a fallback and change the expected error text.
    qunsetenv("XDG_SESSION_ID");
    _xdg.take_runs();
    _caller->take_lines();
}

void TestLockWithoutSessionBus::logind_still_locks()
{
    QString error;
    QCOMPARE(start_logind(*_system_bus, true), std::nullopt);
    LockedHintSetter hint_setter;
    QCOMPARE(hint_setter.start(*_system_bus), std::nullopt);

    // False goes with a confirmed lock here; the test where each way fails expects true.
    QVERIFY(!_caller->lock());

    const QStringList lines = _caller->take_lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg)."));
    QVERIFY2(lines.last().startsWith(QStringLiteral("[System] Blokada potwierdzona przez logind (")),
             qPrintable(lines.last()));
    QCOMPARE(mock_method_calls(*_system_bus, QStringLiteral("org.freedesktop.login1"), logind_session_path,
                               QStringLiteral("Lock"), &error),
             1);
    QCOMPARE(_xdg.take_runs(), QStringList{QStringLiteral("lock")});
    hint_setter.stop();
    // The next test expects org.freedesktop.login1 to have no owner.
    QCOMPARE(stop_mock(*_system_bus, QStringLiteral("org.freedesktop.login1")), std::nullopt);
}

void TestLockWithoutSessionBus::every_failed_way_is_named_at_once()
{
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(_caller->lock());

    // Nothing waited for a bound: each way failed at once.
    QCOMPARE_LT(elapsed.elapsed(), 2500);
    const QString no_session_bus =
        QStringLiteral("session bus unavailable (Failed to connect to socket %1: No such file or directory)")
            .arg(_dead_socket);
    // The exact comparison also fixes the order: five session-bus services, then xdg-screensaver,
    // then logind, all in a single line.
    QString expected = QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ");
    for (const char* service : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver", "org.cinnamon.ScreenSaver",
                                "org.mate.ScreenSaver", "org.xfce.ScreenSaver"})
        expected += QLatin1String(service) + QStringLiteral(": ") + no_session_bus + QStringLiteral("; ");
    expected += QStringLiteral("xdg-screensaver: exit status 1; logind: GetSessionByPID: The name "
                               "org.freedesktop.login1 was not provided by any .service files, no XDG_SESSION_ID "
                               "to fall back on");
    QCOMPARE(_caller->take_lines(), QStringList{expected});
    QCOMPARE(_xdg.take_runs(), QStringList{QStringLiteral("lock")});
}

QTEST_GUILESS_MAIN(TestLockWithoutSessionBus)
#include "tst_lock_without_session_bus.moc"
