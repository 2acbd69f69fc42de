/*
 * Checks the chain of lock ways from end to end: peers on the buses and a scripted xdg-screensaver
 * behave as a row says, a lock is requested, and the result, the log lines and the requests that
 * reached the peers are compared. Rows describe peers in short words, which the maps below turn
 * into fixture values for set_up_peers(). The buses, the script and the caller live through the
 * whole run, so init() puts back the settings a row may change and cleanup() stops the peers it
 * started. The last two tests go through LockWorker, where several events can share one attempt.
 */
#include "support/failure_text.h"
#include "support/locked_list.h"
#include "system_controller/lock_fixture.h"
#include "system_controller/lock_linux.h"
#include "system_controller/lock_worker.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <map>
#include <memory>

using namespace korvane;
using namespace korvane::test;

namespace {

// The log is compared character by character, Polish text included, so these two constants have to
// change together with the wording that the lock code logs.
const QString success_line = QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).");
const QString failure_prefix = QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ");

const QString logind_name = QStringLiteral("org.freedesktop.login1");

// The line after the success line: which way confirmed, and how soon.
QRegularExpression confirmed_by(const QString& way, bool already_locked = false)
{
    // The way is escaped because its dots would match any character. The $ ends the pattern right
    // after the time, as in "(0,12 s)", unless the suffix for a screen already locked is expected,
    // so neither form passes for the other.
    return QRegularExpression(QStringLiteral("^\\[System\\] Blokada potwierdzona przez ") + QRegularExpression::escape(way)
                              + QStringLiteral(" \\(\\d+,\\d\\d s\\)")
                              + (already_locked ? QStringLiteral(": ekran był już zablokowany$") : QStringLiteral("$")));
}

// The success line and the confirmation line that names `way`.
void compare_locked_lines(const QStringList& lines, const QString& way, bool already_locked = false)
{
    // A failed QCOMPARE returns from this helper alone, so a caller that must not go on asks
    // QTest::currentTestFailed(). The size is checked first because first() and last() need a list
    // that is not empty.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), success_line);
    QVERIFY2(confirmed_by(way, already_locked).match(lines.last()).hasMatch(), qPrintable(lines.last()));
}

// The way a row's short name stands for, as the confirmation line names it.
QString way_name(const QString& peer)
{
    // freedesktop and kde give the same name because they differ by object path, not by service.
    // at() throws for a word that is not in the map, so a mistyped row cannot pass quietly.
    static const std::map<QString, QString> names{
        {QStringLiteral("freedesktop"), QStringLiteral("org.freedesktop.ScreenSaver")},
        {QStringLiteral("kde"), QStringLiteral("org.freedesktop.ScreenSaver")},
        {QStringLiteral("gnome"), QStringLiteral("org.gnome.ScreenSaver")},
        {QStringLiteral("cinnamon"), QStringLiteral("org.cinnamon.ScreenSaver")},
        {QStringLiteral("mate"), QStringLiteral("org.mate.ScreenSaver")},
        {QStringLiteral("xfce"), QStringLiteral("org.xfce.ScreenSaver")},
        {QStringLiteral("xdg"), QStringLiteral("xdg-screensaver")},
        {QStringLiteral("logind"), QStringLiteral("logind")},
    };
    return names.at(peer);
}

// The screensavers a row names, by the short names the rows use.
const std::map<QString, ScreensaverName>& screensaver_names()
{
    static const std::map<QString, ScreensaverName> names{
        {QStringLiteral("freedesktop"), freedesktop_screensaver}, {QStringLiteral("kde"), kde_screensaver},
        {QStringLiteral("gnome"), gnome_screensaver},             {QStringLiteral("cinnamon"), cinnamon_screensaver},
        {QStringLiteral("mate"), mate_screensaver},               {QStringLiteral("xfce"), xfce_screensaver},
    };
    return names;
}

// The part after the = in a row, such as confirms-late in "xfce=confirms-late", picks how that
// screensaver's mock behaves. A new LockAnswer needs an entry here before a row can use it; an
// unknown word makes at() throw.
const std::map<QString, LockAnswer>& lock_answers()
{
    static const std::map<QString, LockAnswer> answers{
        {QStringLiteral("confirms"), LockAnswer::Confirms},
        {QStringLiteral("confirms-late"), LockAnswer::ConfirmsLate},
        {QStringLiteral("never-active"), LockAnswer::NeverActive},
        {QStringLiteral("refuses"), LockAnswer::Refuses},
        {QStringLiteral("hangs"), LockAnswer::Hangs},
        {QStringLiteral("without-lock"), LockAnswer::WithoutLock},
        {QStringLiteral("confirms-then-leaves"), LockAnswer::ConfirmsThenLeaves},
    };
    return answers;
}

// What lock_system returned, readable in a failed comparison.
QString outcome(const std::optional<QString>& error)
{
    return error.value_or(QStringLiteral("locked"));
}

// What the dbus-daemon answers for a name nobody owns.
QString not_provided(const QString& name)
{
    return QStringLiteral("The name %1 was not provided by any .service files").arg(name);
}

// For org.mate.ScreenSaver this gives "org.mate.ScreenSaver: The name org.mate.ScreenSaver was not
// provided by any .service files", the entry of a screensaver that is not on the bus.
QString absent(const QString& service)
{
    return service + QStringLiteral(": ") + not_provided(service);
}

// The parts stand in the order in which the screensavers are tried, with the separator that the
// failure text uses. Rows compare the whole text, so a new screensaver or a changed order has to
// be followed here.
const QString no_screensaver_at_all = absent(QStringLiteral("org.freedesktop.ScreenSaver")) + QStringLiteral("; ")
    + absent(QStringLiteral("org.gnome.ScreenSaver")) + QStringLiteral("; ")
    + absent(QStringLiteral("org.cinnamon.ScreenSaver")) + QStringLiteral("; ")
    + absent(QStringLiteral("org.mate.ScreenSaver")) + QStringLiteral("; ")
    + absent(QStringLiteral("org.xfce.ScreenSaver"));
// logind_name has to stay defined above this constant: those in one source file are initialised
// from top to bottom, and this one reads it while being built.
const QString no_logind = QStringLiteral("logind: GetSessionByPID: ") + not_provided(logind_name)
    + QStringLiteral(", no XDG_SESSION_ID to fall back on");
// What the last two ways say while the GNOME screensaver has the request.
const QString held_by_gnome = QStringLiteral(
    "xdg-screensaver: not run: org.gnome.ScreenSaver has the request and has not confirmed it; "
    "logind: not asked: org.gnome.ScreenSaver has the request and has not confirmed it");
// c1 is the session that the logind mock has; rows use c9 for one that it does not have.
const QString not_locked_by_logind = QStringLiteral("logind: Lock of /org/freedesktop/login1/session/c1 requested, "
                                                    "not confirmed: LockedHint still false after 2 s");

} // namespace

// Every way of locking a Linux desktop, each against a real D-Bus peer on private
// session and system buses, or a fake xdg-screensaver. A way counts only when
// the desktop confirms the lock.
class TestLockLinux : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void first_way_that_confirms_wins_data();
    void first_way_that_confirms_wins();
    void every_failed_way_is_named_data();
    void every_failed_way_is_named();
    void peer_that_never_answers_is_given_up_data();
    void peer_that_never_answers_is_given_up();
    void locked_screen_is_not_locked_again_data();
    void locked_screen_is_not_locked_again();
    void lock_during_an_attempt_joins_it_data();
    void lock_during_an_attempt_joins_it();
    void stop_ends_the_attempt_within_its_bound();

private:
    // Screensavers as "name=answer" (names from screensaver_names, answers from
    // lock_answers); logind: "" absent, "by-pid", "no-session-by-pid", either
    // with "+hint" for a locker that sets LockedHint.
    void set_up_peers(const QStringList& screensavers, const QString& logind);
    // The columns set_up_row reads: screensavers, logind, session_id, xdg.
    static void add_peer_columns();
    // The current row's peers, session and xdg-screensaver set up.
    void set_up_row();
    int lock_calls(const QString& peer);

    std::unique_ptr<PrivateBus> _session_bus;
    std::unique_ptr<PrivateBus> _system_bus;
    FakeXdgScreensaver _xdg;
    LockedHintSetter _hint_setter;
    std::unique_ptr<LockCaller> _caller;
    QStringList _peers_on_session_bus;
    bool _logind_running = false;
};

// Qt Test runs none of the tests when a QCOMPARE here fails, so they can take the buses, the
// script and the caller as given.
void TestLockLinux::initTestCase()
{
    _session_bus = std::make_unique<PrivateBus>(PrivateBus::Role::Session);
    QCOMPARE(_session_bus->start(), std::nullopt);
    _system_bus = std::make_unique<PrivateBus>(PrivateBus::Role::System);
    QCOMPARE(_system_bus->start(), std::nullopt);
    QCOMPARE(_xdg.install(), std::nullopt);
    _caller = std::make_unique<LockCaller>();
}

// Undoes what a row can leave behind: XDG_SESSION_ID from set_up_row(), the longer settle time
// from set_up_peers() and the script's behaviour. The two take calls throw away older runs and log
// lines, so that a test reads its own.
void TestLockLinux::init()
{
    qunsetenv("XDG_SESSION_ID");
    screen_lock::set_settle_time(short_settle);
    QCOMPARE(_xdg.set_behaviour(FakeXdgScreensaver::Behaviour::ExitOne), std::nullopt);
    _xdg.take_runs();
    _caller->take_lines();
}

// The hint setter is stopped while the logind mock is still on the bus. std::exchange empties the
// list and clears the flag before the mocks are stopped, so one that fails to stop is not tried
// again after the next row.
void TestLockLinux::cleanup()
{
    _hint_setter.stop();
    for (const QString& name : std::exchange(_peers_on_session_bus, {}))
        QCOMPARE(stop_mock(*_session_bus, name), std::nullopt);
    if (std::exchange(_logind_running, false))
        QCOMPARE(stop_mock(*_system_bus, logind_name), std::nullopt);
}

void TestLockLinux::set_up_peers(const QStringList& screensavers, const QString& logind)
{
    for (const QString& peer : screensavers) {
        const ScreensaverName& name = screensaver_names().at(peer.section(QLatin1Char('='), 0, 0));
        const LockAnswer answer = lock_answers().at(peer.section(QLatin1Char('='), 1));
        // The settle time has to outlast the locker's stay on the bus. With the short one from
        // init(), the confirmation could still hold when it is looked at again, and the row would
        // see a lock. The setting stays in force until the next init().
        if (answer == LockAnswer::ConfirmsThenLeaves)
            screen_lock::set_settle_time(settle_past_leaving);
        QCOMPARE(start_screensaver(*_session_bus, name, answer), std::nullopt);
        _peers_on_session_bus << name.service;
    }
    if (logind.isEmpty())
        return;
    // The start of the word decides: "by-pid+hint" gives true, while "no-session-by-pid" has the
    // same letters at its end and gives false, so a search for them anywhere would be wrong.
    QCOMPARE(start_logind(*_system_bus, logind.startsWith(QLatin1String("by-pid"))), std::nullopt);
    _logind_running = true;
    // Without +hint nothing sets LockedHint in answer to logind's own Lock, and that request goes
    // unconfirmed.
    if (logind.endsWith(QLatin1String("+hint")))
        QCOMPARE(_hint_setter.start(*_system_bus), std::nullopt);
}

// How often a row's peer ("gnome", "kde", ..., "logind") was asked to lock.
int TestLockLinux::lock_calls(const QString& peer)
{
    QString error;
    int calls = 0;
    if (peer == QLatin1String("logind")) {
        calls = mock_method_calls(*_system_bus, logind_name, logind_session_path, QStringLiteral("Lock"), &error);
    } else {
        const ScreensaverName& name = screensaver_names().at(peer);
        calls = mock_method_calls(*_session_bus, name.service, name.path, QStringLiteral("Lock"), &error);
    }
    // The negative count goes back to the caller as it is. It equals neither 0 nor 1 and so fails
    // the comparison, and the warning tells why.
    if (calls < 0)
        qWarning("cannot count the Lock calls on %s: %s", qPrintable(peer), qPrintable(error));
    return calls;
}

// Rows fill these four columns first and in this order, so a test adds its own columns after this
// call. String literals in a row are stored as QString, which fits logind and session_id.
void TestLockLinux::add_peer_columns()
{
    QTest::addColumn<QStringList>("screensavers");
    QTest::addColumn<QString>("logind");
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<FakeXdgScreensaver::Behaviour>("xdg");
}

void TestLockLinux::set_up_row()
{
    QFETCH(QStringList, screensavers);
    QFETCH(QString, logind);
    QFETCH(QString, session_id);
    QFETCH(FakeXdgScreensaver::Behaviour, xdg);

    set_up_peers(screensavers, logind);
    // The QCOMPAREs in set_up_peers() return from that function alone. Without this check the row
    // would go on with a peer missing, and for the same reason the callers of set_up_row() check
    // once more.
    if (QTest::currentTestFailed())
        return;
    // With an empty id the variable stays unset, as init() left it, which is not the same as being
    // set to nothing.
    if (!session_id.isEmpty())
        qputenv("XDG_SESSION_ID", session_id.toUtf8());
    QCOMPARE(_xdg.set_behaviour(xdg), std::nullopt);
}

void TestLockLinux::first_way_that_confirms_wins_data()
{
    using Xdg = FakeXdgScreensaver::Behaviour;
    add_peer_columns();
    // Every way that was asked to lock (xdg-screensaver run), the winner last.
    QTest::addColumn<QStringList>("asked");

    // Kept in the order of the chain, so that mid(n) drops the first n: mid(1) starts with gnome,
    // mid(2) with cinnamon, and mid(3) leaves mate and xfce. The first one left has to win and the
    // others must get no Lock call.
    const QStringList all_confirm{QStringLiteral("freedesktop=confirms"), QStringLiteral("gnome=confirms"),
                                  QStringLiteral("cinnamon=confirms"), QStringLiteral("mate=confirms"),
                                  QStringLiteral("xfce=confirms")};

    QTest::newRow("freedesktop alone") << QStringList{QStringLiteral("freedesktop=confirms")} << "" << ""
                                       << Xdg::ExitOne << QStringList{QStringLiteral("freedesktop")};
    // The service name is the one from the row above, served at another object path, so finding an
    // owner for the name is not enough: the right path has to be found too.
    QTest::newRow("freedesktop at KDE's /ScreenSaver") << QStringList{QStringLiteral("kde=confirms")} << "" << ""
                                                       << Xdg::ExitOne << QStringList{QStringLiteral("kde")};
    QTest::newRow("gnome alone") << QStringList{QStringLiteral("gnome=confirms")} << "" << "" << Xdg::ExitOne
                                 << QStringList{QStringLiteral("gnome")};
    QTest::newRow("cinnamon alone") << QStringList{QStringLiteral("cinnamon=confirms")} << "" << "" << Xdg::ExitOne
                                    << QStringList{QStringLiteral("cinnamon")};
    QTest::newRow("mate alone") << QStringList{QStringLiteral("mate=confirms")} << "" << "" << Xdg::ExitOne
                                << QStringList{QStringLiteral("mate")};
    QTest::newRow("xfce alone") << QStringList{QStringLiteral("xfce=confirms")} << "" << "" << Xdg::ExitOne
                                << QStringList{QStringLiteral("xfce")};
    // One Lock call has to do: GetActive is asked again until it turns true, and the chain does
    // not move on in between.
    QTest::newRow("active a moment after Lock") << QStringList{QStringLiteral("xfce=confirms-late")} << "" << ""
                                                << Xdg::ExitOne << QStringList{QStringLiteral("xfce")};
    // The session of this process, not the one a stale XDG_SESSION_ID names.
    QTest::newRow("logind, own session by pid, a locker sets LockedHint")
        << QStringList{} << "by-pid+hint" << "c9" << Xdg::ExitOne
        << QStringList{QStringLiteral("xdg"), QStringLiteral("logind")};
    // This mock does not answer GetSessionByPID, so the session has to come from the variable, and
    // c1 is one that the mock has.
    QTest::newRow("logind, session from XDG_SESSION_ID, a locker sets LockedHint")
        << QStringList{} << "no-session-by-pid+hint" << "c1" << Xdg::ExitOne
        << QStringList{QStringLiteral("xdg"), QStringLiteral("logind")};
    // With no +hint, a Lock sent by logind would not be confirmed. Here the script's run brings
    // LockedHint about, and the logind mock has to end with no Lock call.
    QTest::newRow("xdg-screensaver confirmed through LockedHint") << QStringList{} << "by-pid" << ""
                                                                  << Xdg::LocksSession
                                                                  << QStringList{QStringLiteral("xdg")};
    // Seven ways could lock here, and the row passes when six of them are left alone.
    QTest::newRow("all confirm: freedesktop first") << all_confirm << "by-pid+hint" << "" << Xdg::LocksSession
                                                    << QStringList{QStringLiteral("freedesktop")};
    QTest::newRow("gnome before cinnamon, mate and xfce") << all_confirm.mid(1) << "" << "" << Xdg::ExitOne
                                                          << QStringList{QStringLiteral("gnome")};
    QTest::newRow("cinnamon before mate and xfce") << all_confirm.mid(2) << "" << "" << Xdg::ExitOne
                                                   << QStringList{QStringLiteral("cinnamon")};
    QTest::newRow("mate before xfce") << all_confirm.mid(3) << "" << "" << Xdg::ExitOne
                                      << QStringList{QStringLiteral("mate")};
    QTest::newRow("screensavers before xdg-screensaver and logind")
        << QStringList{QStringLiteral("xfce=confirms")} << "by-pid+hint" << "" << Xdg::LocksSession
        << QStringList{QStringLiteral("xfce")};
    QTest::newRow("xdg-screensaver before logind") << QStringList{} << "by-pid+hint" << "" << Xdg::LocksSession
                                                   << QStringList{QStringLiteral("xdg")};
    // A screensaver that accepts without locking is no lock.
    QTest::newRow("never active, then the next")
        << QStringList{QStringLiteral("freedesktop=never-active"), QStringLiteral("gnome=confirms")} << "" << ""
        << Xdg::ExitOne << QStringList{QStringLiteral("freedesktop"), QStringLiteral("gnome")};
    // An open request holds back xdg-screensaver and logind, but not the screensavers further on:
    // mate has been asked and has not locked, and xfce is asked all the same.
    QTest::newRow("never active without answering Lock, then the next")
        << QStringList{QStringLiteral("mate=never-active"), QStringLiteral("xfce=confirms")} << "" << ""
        << Xdg::ExitOne << QStringList{QStringLiteral("mate"), QStringLiteral("xfce")};
    QTest::newRow("refused, then the next")
        << QStringList{QStringLiteral("cinnamon=refuses"), QStringLiteral("mate=confirms")} << "" << ""
        << Xdg::ExitOne << QStringList{QStringLiteral("cinnamon"), QStringLiteral("mate")};
    // A confirmation from a locker that is gone a moment later does not count.
    QTest::newRow("confirmed and gone, then the next")
        << QStringList{QStringLiteral("gnome=confirms-then-leaves")} << "by-pid+hint" << "" << Xdg::ExitOne
        << QStringList{QStringLiteral("gnome"), QStringLiteral("xdg"), QStringLiteral("logind")};
    // GNOME's own freedesktop name serves inhibition only.
    QTest::newRow("freedesktop without Lock, then gnome")
        << QStringList{QStringLiteral("freedesktop=without-lock"), QStringLiteral("gnome=confirms")} << "" << ""
        << Xdg::ExitOne << QStringList{QStringLiteral("gnome")};
    // Its exit status proves nothing.
    QTest::newRow("xdg-screensaver exits 0 without a lock, then logind")
        << QStringList{} << "by-pid+hint" << "" << Xdg::ExitZero
        << QStringList{QStringLiteral("xdg"), QStringLiteral("logind")};
}

// After one lock the log has to name the last entry of asked as the winner. Then the requests are
// counted: a screensaver still on the bus has one Lock call if asked lists it and none if not, and
// the same goes for logind and the script.
void TestLockLinux::first_way_that_confirms_wins()
{
    QFETCH(QStringList, screensavers);
    QFETCH(QString, logind);
    QFETCH(QStringList, asked);

    set_up_row();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome(_caller->lock()), QStringLiteral("locked"));

    compare_locked_lines(_caller->take_lines(), way_name(asked.last()));
    if (QTest::currentTestFailed())
        return;
    for (const QString& peer : screensavers) {
        const QString name = peer.section(QLatin1Char('='), 0, 0);
        // A locker that has left cannot be asked what it was asked.
        if (peer.endsWith(QLatin1String("=confirms-then-leaves")))
            continue;
        // In the row with freedesktop=without-lock the expected count is 0. That mock has no Lock
        // method, so asked leaves it out and names gnome alone.
        QCOMPARE(lock_calls(name), asked.contains(name) ? 1 : 0);
    }
    if (!logind.isEmpty())
        QCOMPARE(lock_calls(QStringLiteral("logind")), asked.contains(QLatin1String("logind")) ? 1 : 0);
    QCOMPARE(_xdg.take_runs(),
             asked.contains(QLatin1String("xdg")) ? QStringList{QStringLiteral("lock")} : QStringList{});
}

void TestLockLinux::every_failed_way_is_named_data()
{
    using Xdg = FakeXdgScreensaver::Behaviour;
    add_peer_columns();
    QTest::addColumn<QString>("expected_error");

    // The order is part of what is checked: the screensavers, then xdg-screensaver, then logind,
    // joined by "; ". The text is compared as a whole, not searched for parts.
    const QString nothing_before_xdg = no_screensaver_at_all + QStringLiteral("; xdg-screensaver: ");

    QTest::newRow("nothing at all") << QStringList{} << "" << "" << Xdg::ExitOne
                                    << nothing_before_xdg + QStringLiteral("exit status 1; ") + no_logind;
    QTest::newRow("xdg-screensaver missing")
        << QStringList{} << "" << "" << Xdg::Missing
        << nothing_before_xdg + QStringLiteral("could not be started (execvp: No such file or directory); ")
            + no_logind;
    QTest::newRow("xdg-screensaver hangs") << QStringList{} << "" << "" << Xdg::Hang
                                           << nothing_before_xdg + QStringLiteral("no answer within 3 s, stopped; ")
            + no_logind;
    // With no screensaver and no session there is nothing that could say whether the screen is
    // locked, so the text names no waiting time. In the row below where logind is present, the
    // same exit 0 is followed by a wait of 2 s.
    QTest::newRow("xdg-screensaver exits 0 with nothing to confirm it")
        << QStringList{} << "" << "" << Xdg::ExitZero
        << nothing_before_xdg + QStringLiteral("exit 0, not confirmed: no screensaver or session to ask; ")
            + no_logind;
    // dbusmock answers an unknown method with a Python traceback; its last line is the error.
    QTest::newRow("every peer refuses")
        << QStringList{QStringLiteral("freedesktop=without-lock"), QStringLiteral("gnome=refuses"),
                       QStringLiteral("cinnamon=refuses")}
        << "no-session-by-pid" << "" << Xdg::ExitOne
        << QStringLiteral("org.freedesktop.ScreenSaver: /org/freedesktop/ScreenSaver: "
                          "dbus.exceptions.UnknownMethodException: org.freedesktop.DBus.Error.UnknownMethod: "
                          "Unknown method: Lock is not a valid method of interface org.freedesktop.ScreenSaver, "
                          "/ScreenSaver: Method \"Lock\" with signature \"\" on interface "
                          "\"org.freedesktop.ScreenSaver\" doesn't exist; "
                          "org.gnome.ScreenSaver: Locking is disabled; "
                          "org.cinnamon.ScreenSaver: Locking is disabled; ")
            + absent(QStringLiteral("org.mate.ScreenSaver")) + QStringLiteral("; ")
            + absent(QStringLiteral("org.xfce.ScreenSaver"))
            + QStringLiteral("; xdg-screensaver: exit status 1; "
                             "logind: GetSessionByPID: dbus.exceptions.UnknownMethodException: "
                             "org.freedesktop.DBus.Error.UnknownMethod: Unknown method: GetSessionByPID is not a "
                             "valid method of interface org.freedesktop.login1.Manager, no XDG_SESSION_ID to fall "
                             "back on");
    // Each accepts, and nothing reports a lock: xdg-screensaver's exit 0, and
    // logind's signal that nobody hears.
    QTest::newRow("every way accepts, nothing locks")
        << QStringList{} << "by-pid" << "" << Xdg::ExitZero
        << no_screensaver_at_all
            + QStringLiteral("; xdg-screensaver: exit 0, not confirmed: no screensaver or session locked after 2 s; ")
            + not_locked_by_logind;
    // A desktop that has the request is not asked again another way, which
    // would reach the same locker.
    QTest::newRow("a screensaver accepts, never locks: not asked again another way")
        << QStringList{QStringLiteral("gnome=never-active")} << "by-pid" << "" << Xdg::ExitZero
        << absent(QStringLiteral("org.freedesktop.ScreenSaver"))
            + QStringLiteral("; org.gnome.ScreenSaver: requested, not confirmed: GetActive still false after 2 s; ")
            + absent(QStringLiteral("org.cinnamon.ScreenSaver")) + QStringLiteral("; ")
            + absent(QStringLiteral("org.mate.ScreenSaver")) + QStringLiteral("; ")
            + absent(QStringLiteral("org.xfce.ScreenSaver")) + QStringLiteral("; ")
            + held_by_gnome;
    // One that confirms and is gone a moment later (crashed) locked nothing.
    QTest::newRow("confirmed, then the locker left the bus")
        << QStringList{QStringLiteral("gnome=confirms-then-leaves")} << "" << "" << Xdg::ExitOne
        << absent(QStringLiteral("org.freedesktop.ScreenSaver"))
            + QStringLiteral("; org.gnome.ScreenSaver: confirmed, then it left the bus within 0.7 s; ")
            + absent(QStringLiteral("org.cinnamon.ScreenSaver")) + QStringLiteral("; ")
            + absent(QStringLiteral("org.mate.ScreenSaver")) + QStringLiteral("; ")
            + absent(QStringLiteral("org.xfce.ScreenSaver")) + QStringLiteral("; xdg-screensaver: exit status 1; ")
            + no_logind;
    // The variable serves as the fallback, so the text has no complaint about GetSessionByPID. The
    // failure comes later, from Lock on a session that the mock does not have.
    QTest::newRow("XDG_SESSION_ID names a session that is gone")
        << QStringList{} << "no-session-by-pid" << "c9" << Xdg::ExitOne
        << nothing_before_xdg
            + QStringLiteral("exit status 1; logind: Lock of /org/freedesktop/login1/session/c9: Method \"Lock\" with "
                             "signature \"\" on interface \"org.freedesktop.login1.Session\" doesn't exist");
}

void TestLockLinux::every_failed_way_is_named()
{
    QFETCH(FakeXdgScreensaver::Behaviour, xdg);
    QFETCH(QString, expected_error);

    set_up_row();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome(_caller->lock()), expected_error);

    QCOMPARE(_caller->take_lines(), QStringList{failure_prefix + expected_error});
    // A missing script cannot record a run, and one held back by an open request must not be
    // started, while ExitOne, ExitZero and Hang each leave a record. The gnome=never-active row
    // has ExitZero and still expects no run, so the behaviour alone does not decide and the error
    // text is looked at as well.
    const bool xdg_ran = xdg != FakeXdgScreensaver::Behaviour::Missing
        && !expected_error.contains(QLatin1String("xdg-screensaver: not run"));
    QCOMPARE(_xdg.take_runs(), xdg_ran ? QStringList{QStringLiteral("lock")} : QStringList{});
}

void TestLockLinux::peer_that_never_answers_is_given_up_data()
{
    QTest::addColumn<bool>("gnome_confirms");
    QTest::addColumn<QStringList>("expected_lines");
    // A locker that answers nothing, GetActive neither, is hung: it holds no
    // request, and the chain goes on to the other ways.
    QTest::newRow("the next screensaver is tried") << true << QStringList{success_line};
    // section("; ", 1) cuts the first entry, the absent freedesktop screensaver, off the shared
    // text and keeps those from gnome to xfce. In this row that service is on the bus and has an
    // entry of its own instead.
    QTest::newRow("named when nothing else locks")
        << false
        << QStringList{failure_prefix + QStringLiteral("org.freedesktop.ScreenSaver: no answer within 3 s; ")
                       + QString(no_screensaver_at_all).section(QStringLiteral("; "), 1)
                       + QStringLiteral("; xdg-screensaver: exit status 1; ") + no_logind};
}

void TestLockLinux::peer_that_never_answers_is_given_up()
{
    QFETCH(bool, gnome_confirms);
    QFETCH(QStringList, expected_lines);
    set_up_peers(gnome_confirms ? QStringList{QStringLiteral("freedesktop=hangs"), QStringLiteral("gnome=confirms")}
                                : QStringList{QStringLiteral("freedesktop=hangs")},
                 {});
    if (QTest::currentTestFailed())
        return;

    QElapsedTimer elapsed;
    elapsed.start();
    _caller->lock();

    // Given up after its own bound, well before the peer would have answered.
    QCOMPARE_LT(elapsed.elapsed(), 8000);
    const QStringList lines = _caller->take_lines();
    QCOMPARE(lines.first(), expected_lines.first());
    // A hung screensaver does not hold xdg-screensaver back: where there is no gnome to lock the
    // screen, the script is run once.
    QCOMPARE(_xdg.take_runs(), gnome_confirms ? QStringList{} : QStringList{QStringLiteral("lock")});
    if (gnome_confirms) {
        compare_locked_lines(lines, QStringLiteral("org.gnome.ScreenSaver"));
        QCOMPARE(lock_calls(QStringLiteral("gnome")), 1);
    } else {
        QCOMPARE(lines, expected_lines);
    }
}

void TestLockLinux::locked_screen_is_not_locked_again_data()
{
    QTest::addColumn<bool>("through_xdg");
    // GetActive of a screensaver, and the session's LockedHint.
    QTest::newRow("gnome") << false;
    QTest::newRow("xdg-screensaver, LockedHint") << true;
}

void TestLockLinux::locked_screen_is_not_locked_again()
{
    QFETCH(bool, through_xdg);
    if (through_xdg) {
        set_up_peers({}, QStringLiteral("by-pid"));
        QCOMPARE(_xdg.set_behaviour(FakeXdgScreensaver::Behaviour::LocksSession), std::nullopt);
    } else {
        set_up_peers({QStringLiteral("gnome=confirms")}, {});
    }
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(outcome(_caller->lock()), QStringLiteral("locked"));
    compare_locked_lines(_caller->take_lines(), through_xdg ? QStringLiteral("xdg-screensaver")
                                                            : QStringLiteral("org.gnome.ScreenSaver"));
    // Locked already: each further lock counts as confirmed, without a request.
    for (int call = 0; call < 2; ++call) {
        QCOMPARE(outcome(_caller->lock()), QStringLiteral("locked"));
        // The first lock is named after the way that made it, a later one after whoever reports
        // the screen as locked. Through xdg-screensaver the name therefore changes to logind,
        // whose LockedHint is read, while gnome stays gnome.
        compare_locked_lines(_caller->take_lines(),
                             through_xdg ? QStringLiteral("logind") : QStringLiteral("org.gnome.ScreenSaver"), true);
    }

    if (through_xdg) {
        // Three locks make one run of the script, since the last two found the hint set and
        // requested nothing. The logind count stays 0 although the log names it, because its
        // property was read and its Lock not called.
        QCOMPARE(_xdg.take_runs(), QStringList{QStringLiteral("lock")});
        QCOMPARE(lock_calls(QStringLiteral("logind")), 0);
    } else {
        QCOMPARE(lock_calls(QStringLiteral("gnome")), 1);
    }
}

void TestLockLinux::lock_during_an_attempt_joins_it_data()
{
    QTest::addColumn<int>("answer_after_ms"); // -1: never
    QTest::newRow("Lock never answered") << -1;
    // The Lock call is given up after 3 s, and GetActive is then asked for up to 2 s more, until
    // about 5 s. An answer at 4 s falls between the two, so the attempt ends as locked.
    QTest::newRow("Lock answered after the request's bound") << 4000;
}

// A desktop slow to lock gets one request per attempt, and events meanwhile
// wait for that attempt's outcome.
void TestLockLinux::lock_during_an_attempt_joins_it()
{
    QFETCH(int, answer_after_ms);
    QString error;
    SlowScreensaver locker;
    const auto answer_after = answer_after_ms < 0 ? std::nullopt
                                                  : std::optional(std::chrono::milliseconds(answer_after_ms));
    QCOMPARE(locker.start(*_session_bus, gnome_screensaver, answer_after), std::nullopt);
    // The guard stops the mock on the early returns of the QCOMPAREs below too. This locker is not
    // in _peers_on_session_bus, so cleanup() does not know of it.
    auto stop_locker = qScopeGuard([&] { QCOMPARE(locker.stop(*_session_bus), std::nullopt); });
    LockWorker worker;
    LockedList<QString> outcomes;
    const auto record = [&outcomes](const std::optional<QString>& failure) { outcomes.append(outcome(failure)); };

    worker.request(record);
    // The next two requests have to find an attempt running, and a Lock call that has reached the
    // mock proves that it is.
    QTRY_COMPARE(locker.lock_calls(*_session_bus, &error), 1);
    worker.request(record);
    worker.request(record);
    // One attempt gives three outcomes, one for each request. It may take 3 s for Lock and 2 s for
    // the confirmation, which is all of the 5 s that QTRY_COMPARE waits by default, so the limit
    // is set higher.
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.values().size(), 3, 10000);

    // Still answering GetActive, the locker is waited for as one that took
    // the request: a lock it makes within the confirmation's bound counts.
    const QString not_answered = absent(QStringLiteral("org.freedesktop.ScreenSaver"))
        + QStringLiteral("; org.gnome.ScreenSaver: no answer within 3 s, requested, not confirmed: GetActive still "
                         "false after 2 s; ")
        + absent(QStringLiteral("org.cinnamon.ScreenSaver")) + QStringLiteral("; ")
        + absent(QStringLiteral("org.mate.ScreenSaver")) + QStringLiteral("; ")
        + absent(QStringLiteral("org.xfce.ScreenSaver")) + QStringLiteral("; ") + held_by_gnome;
    QCOMPARE(outcomes.values(), QList<QString>(3, answer_after ? QStringLiteral("locked") : not_answered));
    const QStringList lines = _caller->take_lines();
    // The two joined events log a line each, then the attempt logs its own: success and
    // confirmation make 4 lines, a single failure makes 3.
    QCOMPARE(lines.size(), answer_after ? 4 : 3);
    const QRegularExpression joined(
        QStringLiteral("^\\[System\\] Blokada w toku: zdarzenie dołączone do próby trwającej od \\d+,\\d\\d s$"));
    QVERIFY2(joined.match(lines[0]).hasMatch() && joined.match(lines[1]).hasMatch(), qPrintable(lines.join(u'\n')));
    if (answer_after)
        compare_locked_lines(lines.mid(2), QStringLiteral("org.gnome.ScreenSaver"));
    else
        QCOMPARE(lines[2], failure_prefix + not_answered);
    // Not asked again through xdg-screensaver, which would reach the same desktop.
    QCOMPARE(_xdg.take_runs(), QStringList{});
    QCOMPARE(locker.lock_calls(*_session_bus, &error), 1);

    // The next event, after the attempt: a locker that has locked meanwhile
    // is not asked again; one that never answers is asked once more.
    if (answer_after) {
        // The lambda is called anew on each try. It gives true when the call reports no error and
        // the first argument of the reply is true; value(0) turns a reply without arguments into
        // false instead of reading past the end.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QDBusMessage reply;
                return !_session_bus->call(gnome_screensaver.service, gnome_screensaver.path,
                                           gnome_screensaver.service, QStringLiteral("GetActive"), {}, &reply)
                    && reply.arguments().value(0).toBool();
            }(),
            10000);
    }
    worker.request(record);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.values().size(), 4, 10000);
    if (answer_after) {
        QCOMPARE(outcomes.values().last(), QStringLiteral("locked"));
        compare_locked_lines(_caller->take_lines(), QStringLiteral("org.gnome.ScreenSaver"), true);
        QCOMPARE(locker.lock_calls(*_session_bus, &error), 1);
    } else {
        // A failure is not remembered: the new attempt goes the whole way again, with a second
        // Lock call and the same text at its end.
        QCOMPARE(outcomes.values().last(), not_answered);
        QCOMPARE(locker.lock_calls(*_session_bus, &error), 2);
    }
    QVERIFY(worker.stop(std::chrono::seconds(5)));
}

// At the program's end an attempt still running ends after the call it is in.
void TestLockLinux::stop_ends_the_attempt_within_its_bound()
{
    QString error;
    SlowScreensaver locker;
    // nullopt makes a locker that never answers, so the Lock call stays open until its own bound
    // and stop() comes in the middle of it.
    QCOMPARE(locker.start(*_session_bus, gnome_screensaver, std::nullopt), std::nullopt);
    auto stop_locker = qScopeGuard([&] { QCOMPARE(locker.stop(*_session_bus), std::nullopt); });
    LockWorker worker;
    LockedList<QString> outcomes;
    worker.request([&outcomes](const std::optional<QString>& failure) { outcomes.append(outcome(failure)); });
    QTRY_COMPARE(locker.lock_calls(*_session_bus, &error), 1);

    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(worker.stop(std::chrono::seconds(5)));
    // The Lock call's own bound is 3 s; nothing after it runs.
    QCOMPARE_LT(stopping.elapsed(), 3500);
    // The callback still gets its one outcome, with the stop as the failure. Left to run, the
    // attempt would have gone on to ask GetActive for 2 s after the 3 s of the Lock call, past the
    // limit checked above.
    QCOMPARE(outcomes.values(), QList<QString>{QStringLiteral("stopped: the program is ending")});
    QCOMPARE(_caller->take_lines(),
             QStringList{failure_prefix + QStringLiteral("stopped: the program is ending")});
}

QTEST_GUILESS_MAIN(TestLockLinux)
#include "tst_lock_linux.moc"
