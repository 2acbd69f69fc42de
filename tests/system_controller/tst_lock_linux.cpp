#include "system_controller/lock_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString success_line = QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).");
const QString failure_prefix = QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ");

const QString freedesktop_name = QStringLiteral("org.freedesktop.ScreenSaver");
const QString gnome_name = QStringLiteral("org.gnome.ScreenSaver");
const QString logind_name = QStringLiteral("org.freedesktop.login1");
const QString own_path = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kde_path = QStringLiteral("/ScreenSaver");
const QString gnome_path = QStringLiteral("/org/gnome/ScreenSaver");

// What the dbus-daemon answers for a name nobody owns.
QString not_provided(const QString& name)
{
    return QStringLiteral("The name %1 was not provided by any .service files").arg(name);
}

} // namespace

// Every way of locking a Linux desktop, each against a real D-Bus peer on private
// session and system buses, or a fake xdg-screensaver.
class TestLockLinux : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void first_way_that_accepts_wins_data();
    void first_way_that_accepts_wins();
    void every_failed_way_is_named_data();
    void every_failed_way_is_named();
    void peer_that_never_answers_is_given_up_data();
    void peer_that_never_answers_is_given_up();
    void every_call_requests_the_lock_again_data();
    void every_call_requests_the_lock_again();

private:
    // freedesktop: "" absent, a path where it accepts, "no-lock" (present without
    // Lock); gnome: "" absent, "accepts", "refuses"; logind: "" absent, "by-pid",
    // "no-session-by-pid".
    void set_up_peers(const QString& freedesktop, const QString& gnome, const QString& logind);
    int lock_calls(const QString& service, const QString& path);

    std::unique_ptr<PrivateBus> _session_bus;
    std::unique_ptr<PrivateBus> _system_bus;
    FakeXdgScreensaver _xdg;
    std::unique_ptr<LockCaller> _caller;
    QStringList _peers_on_session_bus;
    bool _logind_running = false;
};

void TestLockLinux::initTestCase()
{
    QString error;
    _session_bus = std::make_unique<PrivateBus>(PrivateBus::Role::Session);
    QVERIFY2(_session_bus->start(&error), qPrintable(error));
    _system_bus = std::make_unique<PrivateBus>(PrivateBus::Role::System);
    QVERIFY2(_system_bus->start(&error), qPrintable(error));
    QVERIFY2(_xdg.install(&error), qPrintable(error));
    _caller = std::make_unique<LockCaller>();
}

void TestLockLinux::init()
{
    QString error;
    qunsetenv("XDG_SESSION_ID");
    QVERIFY2(_xdg.set_behaviour(FakeXdgScreensaver::Behaviour::ExitOne, &error), qPrintable(error));
    _xdg.take_runs();
    _caller->take_lines();
}

void TestLockLinux::cleanup()
{
    QString error;
    for (const QString& name : std::exchange(_peers_on_session_bus, {}))
        QVERIFY2(stop_mock(*_session_bus, name, &error), qPrintable(error));
    if (std::exchange(_logind_running, false))
        QVERIFY2(stop_mock(*_system_bus, logind_name, &error), qPrintable(error));
}

void TestLockLinux::set_up_peers(const QString& freedesktop, const QString& gnome, const QString& logind)
{
    QString error;
    if (freedesktop == QLatin1String("no-lock")) {
        QVERIFY2(start_freedesktop_screensaver(*_session_bus, own_path, {}, &error), qPrintable(error));
        _peers_on_session_bus << freedesktop_name;
    } else if (!freedesktop.isEmpty()) {
        QVERIFY2(start_freedesktop_screensaver(*_session_bus, freedesktop, QStringLiteral(""), &error),
                 qPrintable(error));
        _peers_on_session_bus << freedesktop_name;
    }
    if (!gnome.isEmpty()) {
        QVERIFY2(_session_bus->start_template(QStringLiteral("gnome_screensaver"), gnome_name, &error),
                 qPrintable(error));
        _peers_on_session_bus << gnome_name;
        if (gnome == QLatin1String("refuses")) {
            QVERIFY2(_session_bus->call(gnome_name, gnome_path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                        QStringLiteral("AddMethod"),
                                        {gnome_name, QStringLiteral("Lock"), QString(), QString(),
                                         QStringLiteral("raise dbus.exceptions.DBusException('Locking is "
                                                        "disabled', name='org.gnome.ScreenSaver.Error')")},
                                        &error),
                     qPrintable(error));
        }
    }
    if (!logind.isEmpty()) {
        QVERIFY2(start_logind(*_system_bus, logind == QLatin1String("by-pid"), &error), qPrintable(error));
        _logind_running = true;
    }
}

int TestLockLinux::lock_calls(const QString& service, const QString& path)
{
    QString error;
    const PrivateBus& bus = service == logind_name ? *_system_bus : *_session_bus;
    const int calls = mock_method_calls(bus, service, path, QStringLiteral("Lock"), &error);
    if (calls < 0)
        qWarning("cannot count the Lock calls on %s: %s", qPrintable(service), qPrintable(error));
    return calls;
}

void TestLockLinux::first_way_that_accepts_wins_data()
{
    QTest::addColumn<QString>("freedesktop");
    QTest::addColumn<QString>("gnome");
    QTest::addColumn<QString>("logind");
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<bool>("xdg_accepts");
    QTest::addColumn<QString>("winner");

    QTest::newRow("freedesktop alone") << own_path << "" << "" << "" << false << "freedesktop";
    QTest::newRow("freedesktop at KDE's /ScreenSaver") << kde_path << "" << "" << "" << false << "freedesktop";
    QTest::newRow("gnome alone") << "" << "accepts" << "" << "" << false << "gnome";
    // The session of this process, not the one a stale XDG_SESSION_ID names.
    QTest::newRow("logind, own session by pid") << "" << "" << "by-pid" << "c9" << false << "logind";
    QTest::newRow("logind, session from XDG_SESSION_ID") << "" << "" << "no-session-by-pid" << "c1" << false
                                                         << "logind";
    QTest::newRow("xdg-screensaver alone") << "" << "" << "" << "" << true << "xdg";
    QTest::newRow("all accept: freedesktop first") << own_path << "accepts" << "by-pid" << "" << true
                                                   << "freedesktop";
    QTest::newRow("gnome before logind and xdg") << "" << "accepts" << "by-pid" << "" << true << "gnome";
    QTest::newRow("logind before xdg") << "" << "" << "by-pid" << "" << true << "logind";
    // GNOME's own freedesktop name serves inhibition only.
    QTest::newRow("freedesktop without Lock, then gnome") << "no-lock" << "accepts" << "" << "" << false
                                                          << "gnome";
}

void TestLockLinux::first_way_that_accepts_wins()
{
    QFETCH(QString, freedesktop);
    QFETCH(QString, gnome);
    QFETCH(QString, logind);
    QFETCH(QString, session_id);
    QFETCH(bool, xdg_accepts);
    QFETCH(QString, winner);

    set_up_peers(freedesktop, gnome, logind);
    if (QTest::currentTestFailed())
        return;
    if (!session_id.isEmpty())
        qputenv("XDG_SESSION_ID", session_id.toUtf8());
    QString error;
    if (xdg_accepts)
        QVERIFY2(_xdg.set_behaviour(FakeXdgScreensaver::Behaviour::ExitZero, &error), qPrintable(error));

    _caller->lock();

    QCOMPARE(_caller->take_lines(), QStringList{success_line});
    if (freedesktop == own_path || freedesktop == kde_path)
        QCOMPARE(lock_calls(freedesktop_name, freedesktop), winner == QLatin1String("freedesktop") ? 1 : 0);
    if (!gnome.isEmpty())
        QCOMPARE(lock_calls(gnome_name, gnome_path), winner == QLatin1String("gnome") ? 1 : 0);
    if (!logind.isEmpty())
        QCOMPARE(lock_calls(logind_name, logind_session_path), winner == QLatin1String("logind") ? 1 : 0);
    QCOMPARE(_xdg.take_runs(), winner == QLatin1String("xdg") ? QStringList{QStringLiteral("lock")} : QStringList{});
}

void TestLockLinux::every_failed_way_is_named_data()
{
    QTest::addColumn<QString>("freedesktop");
    QTest::addColumn<QString>("gnome");
    QTest::addColumn<QString>("logind");
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<FakeXdgScreensaver::Behaviour>("xdg");
    QTest::addColumn<QString>("expected_error");

    const QString nobody_on_dbus = QStringLiteral("org.freedesktop.ScreenSaver: ") + not_provided(freedesktop_name)
        + QStringLiteral("; org.gnome.ScreenSaver: ") + not_provided(gnome_name)
        + QStringLiteral("; logind: GetSessionByPID: ") + not_provided(logind_name)
        + QStringLiteral(", no XDG_SESSION_ID to fall back on; xdg-screensaver: ");

    QTest::newRow("nothing accepts") << "" << "" << "" << "" << FakeXdgScreensaver::Behaviour::ExitOne
                                     << nobody_on_dbus + QStringLiteral("exit status 1");
    QTest::newRow("xdg-screensaver missing")
        << "" << "" << "" << "" << FakeXdgScreensaver::Behaviour::Missing
        << nobody_on_dbus + QStringLiteral("could not be started (execvp: No such file or directory)");
    QTest::newRow("xdg-screensaver hangs") << "" << "" << "" << "" << FakeXdgScreensaver::Behaviour::Hang
                                           << nobody_on_dbus + QStringLiteral("no answer within 3 s, stopped");
    // dbusmock answers an unknown method with a Python traceback; its last line is the error.
    QTest::newRow("every peer refuses")
        << "no-lock" << "refuses" << "no-session-by-pid" << "" << FakeXdgScreensaver::Behaviour::ExitOne
        << QStringLiteral("org.freedesktop.ScreenSaver: /org/freedesktop/ScreenSaver: "
                          "dbus.exceptions.UnknownMethodException: org.freedesktop.DBus.Error.UnknownMethod: "
                          "Unknown method: Lock is not a valid method of interface org.freedesktop.ScreenSaver, "
                          "/ScreenSaver: Method \"Lock\" with signature \"\" on interface "
                          "\"org.freedesktop.ScreenSaver\" doesn't exist; "
                          "org.gnome.ScreenSaver: Locking is disabled; "
                          "logind: GetSessionByPID: dbus.exceptions.UnknownMethodException: "
                          "org.freedesktop.DBus.Error.UnknownMethod: Unknown method: GetSessionByPID is not a valid "
                          "method of interface org.freedesktop.login1.Manager, no XDG_SESSION_ID to fall back on; "
                          "xdg-screensaver: exit status 1");
    QTest::newRow("XDG_SESSION_ID names a session that is gone")
        << "" << "" << "no-session-by-pid" << "c9" << FakeXdgScreensaver::Behaviour::ExitOne
        << QStringLiteral("org.freedesktop.ScreenSaver: ") + not_provided(freedesktop_name)
            + QStringLiteral("; org.gnome.ScreenSaver: ") + not_provided(gnome_name)
            + QStringLiteral("; logind: Lock of /org/freedesktop/login1/session/c9: Method \"Lock\" with "
                             "signature \"\" on interface \"org.freedesktop.login1.Session\" doesn't exist; "
                             "xdg-screensaver: exit status 1");
}

void TestLockLinux::every_failed_way_is_named()
{
    QFETCH(QString, freedesktop);
    QFETCH(QString, gnome);
    QFETCH(QString, logind);
    QFETCH(QString, session_id);
    QFETCH(FakeXdgScreensaver::Behaviour, xdg);
    QFETCH(QString, expected_error);

    set_up_peers(freedesktop, gnome, logind);
    if (QTest::currentTestFailed())
        return;
    if (!session_id.isEmpty())
        qputenv("XDG_SESSION_ID", session_id.toUtf8());
    QString error;
    QVERIFY2(_xdg.set_behaviour(xdg, &error), qPrintable(error));

    _caller->lock();

    QCOMPARE(_caller->take_lines(), QStringList{failure_prefix + expected_error});
    if (xdg != FakeXdgScreensaver::Behaviour::Missing)
        QCOMPARE(_xdg.take_runs(), QStringList{QStringLiteral("lock")});
}

void TestLockLinux::peer_that_never_answers_is_given_up_data()
{
    QTest::addColumn<bool>("gnome_accepts");
    QTest::addColumn<QStringList>("expected_lines");
    QTest::newRow("the next way is tried") << true << QStringList{success_line};
    QTest::newRow("named when nothing else accepts")
        << false
        << QStringList{failure_prefix + QStringLiteral("org.freedesktop.ScreenSaver: no answer within 3 s; ")
                       + QStringLiteral("org.gnome.ScreenSaver: ") + not_provided(gnome_name)
                       + QStringLiteral("; logind: GetSessionByPID: ") + not_provided(logind_name)
                       + QStringLiteral(", no XDG_SESSION_ID to fall back on; xdg-screensaver: exit status 1")};
}

void TestLockLinux::peer_that_never_answers_is_given_up()
{
    QFETCH(bool, gnome_accepts);
    QFETCH(QStringList, expected_lines);
    QString error;
    QVERIFY2(start_freedesktop_screensaver(*_session_bus, own_path, QStringLiteral("time.sleep(10)"), &error),
             qPrintable(error));
    _peers_on_session_bus << freedesktop_name;
    if (gnome_accepts)
        set_up_peers({}, QStringLiteral("accepts"), {});

    QElapsedTimer elapsed;
    elapsed.start();
    _caller->lock();

    // Given up after its own bound, well before the peer would have answered.
    QCOMPARE_LT(elapsed.elapsed(), 8000);
    QCOMPARE(_caller->take_lines(), expected_lines);
    if (gnome_accepts)
        QCOMPARE(lock_calls(gnome_name, gnome_path), 1);
}

void TestLockLinux::every_call_requests_the_lock_again_data()
{
    QTest::addColumn<bool>("through_xdg");
    QTest::newRow("gnome") << false;
    QTest::newRow("xdg-screensaver") << true;
}

void TestLockLinux::every_call_requests_the_lock_again()
{
    QFETCH(bool, through_xdg);
    QString error;
    if (through_xdg)
        QVERIFY2(_xdg.set_behaviour(FakeXdgScreensaver::Behaviour::ExitZero, &error), qPrintable(error));
    else
        set_up_peers({}, QStringLiteral("accepts"), {});

    for (int call = 0; call < 3; ++call)
        _caller->lock();

    QCOMPARE(_caller->take_lines(), QStringList(3, success_line));
    if (through_xdg)
        QCOMPARE(_xdg.take_runs(), QStringList(3, QStringLiteral("lock")));
    else
        QCOMPARE(lock_calls(gnome_name, gnome_path), 3);
}

QTEST_GUILESS_MAIN(TestLockLinux)
#include "tst_lock_linux.moc"
