/*
 * Runs the lock call against shell scripts that play xscreensaver-command, swaylock and
 * xdg-screensaver, then checks which way locked, what was logged and which commands ran. Test and
 * scripts talk through small text files in one temporary folder: a row's words are written there,
 * the scripts read them and append their command lines to a record that the test reads back. PATH
 * and the private buses are set up once for the whole run. In a row the session variables, the bus
 * screensaver and a held swaylock come first and the script files last, then one lock is made;
 * cleanup ends the processes left behind.
 */
#include "support/failure_text.h"
#include "system_controller/lock_fixture.h"
#include "system_controller/lock_linux.h"

#include <QRegularExpression>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace korvane;
using namespace korvane::test;

namespace {

// The lockers without a D-Bus name, played by scripts in a folder that is the
// whole PATH: xscreensaver-command answers from a state file as the daemon
// would, swaylock as it does on a compositor, xdg-screensaver refuses unless
// told to lock xscreensaver. Every run is recorded.
class FakeCommands {
public:
    // Gives nullopt when all scripts are in place, otherwise the reason. It can run once per
    // object: afterwards PATH no longer leads to sleep or cat, and QFile::copy does not overwrite
    // the swaylock copy that is already there.
    std::optional<QString> install()
    {
        if (!_folder.isValid() || !_held_folder.isValid())
            return QStringLiteral("no temporary folder");
        const QByteArray folder = QFile::encodeName(_folder.path());
        // Found before PATH is the fake folder alone.
        _sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        // The scripts call cat by its full path, since a bare cat would be looked for in the fake
        // folder alone. The other commands they use, such as echo, cd and the bracket test, are
        // built into the shell.
        const QByteArray cat = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("cat")));
        const QByteArray record = "echo \"${0##*/} $*\" >> '" + folder + "/runs'\n";
        // A missing state file plays a daemon that is not running: -time complains and exits 1.
        // The word "ignores" has no branch under -lock, so the script exits 0 and leaves the state
        // as it was. $(cat ...) drops the newline that put() adds, so the words compare equal.
        const QByteArray xscreensaver = "#!/bin/sh\n" + record + "cd '" + folder + "'\n"
            "case \"$1\" in\n"
            "-time)\n"
            "  [ -f state ] || { echo 'xscreensaver-command: no screensaver is running on display :99' >&2; exit 1; }\n"
            "  if [ \"$(" + cat + " state)\" = locked ]; then\n"
            "    echo 'XScreenSaver 6.06: screen locked since Mon Dec 21 08:40:11 2026'\n"
            "  else\n"
            "    echo 'XScreenSaver 6.06: screen non-blanked since Mon Dec 21 08:00:00 2026'\n"
            "  fi ;;\n"
            "-lock)\n"
            "  case \"$(" + cat + " on-lock)\" in\n"
            "  locks) echo locked > state ;;\n"
            "  refuses) echo 'xscreensaver-command: not locking' >&2; exit 1 ;;\n"
            "  esac ;;\n"
            "esac\n";
        // Locked, it leaves a swaylock of the user's in the background, which
        // keeps the standard error it was given: the run ends with the
        // parent's exit all the same.
        if (!QFile::copy(_sleep, _held_folder.filePath(QStringLiteral("swaylock"))))
            return QStringLiteral("cannot copy sleep");
        const QByteArray daemon = QFile::encodeName(_held_folder.filePath(QStringLiteral("swaylock")));
        // "locks" leaves the copy of sleep running for 30 s under the name swaylock and notes its
        // process id for release_swaylocks(). "quits" exits 0 with nothing left running, "another"
        // exits 2, and any other word, "fails" included, lands in the last branch and exits 1.
        const QByteArray swaylock = "#!/bin/sh\n" + record + "case \"$(" + cat + " '" + folder + "/swaylock-does')\" in\n"
            "locks) '" + daemon + "' 30 >/dev/null & echo $! > '" + folder + "/daemon-pid'; exit 0 ;;\n"
            "quits) exit 0 ;;\n"
            "another) echo '[main.c:1170] Exiting - failed to inhibit input: is another lockscreen already running?' >&2;"
            " exit 2 ;;\n"
            "*) echo 'Unable to connect to the compositor.' >&2; exit 1 ;;\n"
            "esac\n";
        const QByteArray xdg = "#!/bin/sh\n" + record + "[ \"$(" + cat + " '" + folder + "/xdg-does')\" = locks-xscreensaver ]"
            " || exit 1\necho locked > '" + folder + "/state'\n";
        // PATH is not put back, so from here to the end of the program a command looked up by name
        // is found in the fake folder or not at all.
        qputenv("PATH", folder);
        for (const auto& [name, text] : {std::pair{QStringLiteral("xscreensaver-command"), xscreensaver},
                                          std::pair{QStringLiteral("swaylock"), swaylock},
                                          std::pair{QStringLiteral("xdg-screensaver"), xdg}}) {
            if (auto error = write(name, text))
                return error;
        }
        return std::nullopt;
    }

    // xscreensaver: "" no daemon, "unlocked" or "locked"; on_lock: what its
    // -lock does ("locks", "ignores", "refuses").
    void set(const QString& xscreensaver, const QString& on_lock, const QString& swaylock, const QString& xdg)
    {
        QFile::remove(_folder.filePath(QStringLiteral("state")));
        if (!xscreensaver.isEmpty())
            put(QStringLiteral("state"), xscreensaver);
        put(QStringLiteral("on-lock"), on_lock);
        put(QStringLiteral("swaylock-does"), swaylock);
        put(QStringLiteral("xdg-does"), xdg);
        // Dropped last, so that runs() gives the command lines of the lock that follows and none
        // from the row before.
        QFile::remove(_folder.filePath(QStringLiteral("runs")));
    }

    QStringList runs() const
    {
        QFile runs(_folder.filePath(QStringLiteral("runs")));
        if (!runs.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(runs.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A process of the user's whose command name is swaylock, as one that
    // locked the Wayland display `display` before.
    std::optional<QString> hold_swaylock(const QString& display)
    {
        // The display is changed in the child's environment alone, and the test's own
        // WAYLAND_DISPLAY stays as the row set it. That lets a row lock one display while the held
        // swaylock belongs to another.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), display);
        _held.setProcessEnvironment(environment);
        _held.start(_held_folder.filePath(QStringLiteral("swaylock")), {QStringLiteral("60")});
        if (!_held.waitForStarted())
            return _held.errorString();
        return std::nullopt;
    }
    // Stops the held swaylock and the one a locking run left behind.
    void release_swaylocks()
    {
        // Both calls do nothing when no swaylock is held, so cleanup() can make them after each
        // row. The wait reaps the process, which leaves _held free for the next start.
        _held.kill();
        _held.waitForFinished();
        QFile pid_file(_folder.filePath(QStringLiteral("daemon-pid")));
        if (pid_file.open(QIODevice::ReadOnly)) {
            bool valid = false;
            const pid_t pid = QString::fromLatin1(pid_file.readAll()).trimmed().toInt(&valid);
            // A pid of 0 would signal the test's own process group, and -1 every process the user
            // may signal, so text that is not a positive number is passed over.
            if (valid && pid > 0)
                kill(pid, SIGKILL);
            // By the next row the number may belong to another process, so it is used once.
            pid_file.remove();
        }
    }

private:
    std::optional<QString> write(const QString& name, const QByteArray& text)
    {
        QFile script(_folder.filePath(name));
        if (!script.open(QIODevice::WriteOnly) || script.write(text) < 0)
            return QStringLiteral("cannot write ") + name + QStringLiteral(": ") + script.errorString();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return std::nullopt;
    }
    void put(const QString& name, const QString& text)
    {
        QFile file(_folder.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(text.toUtf8() + '\n');
    }

    QTemporaryDir _folder;
    QString _sleep;
    QTemporaryDir _held_folder;
    QProcess _held;
};

// Unset before each row, so that neither the desktop the test is started on nor the row before
// decides which lockers apply. XDG_SESSION_ID is among them because the expected logind failure
// says that there is none.
const QStringList session_variables{QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                    QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("XDG_CURRENT_DESKTOP"),
                                    QStringLiteral("SWAYSOCK"), QStringLiteral("XDG_SESSION_ID")};

// What follows the screensavers in a failure when no xscreensaver or swaylock was asked.
const QString xdg_and_logind_failed = QStringLiteral("xdg-screensaver: exit status 1; logind: GetSessionByPID: The "
                                                     "name org.freedesktop.login1 was not provided by any .service "
                                                     "files, no XDG_SESSION_ID to fall back on");

} // namespace

// The lockers that have no D-Bus name: xscreensaver, asked and confirmed
// through xscreensaver-command where its daemon runs, and swaylock on sway and
// the Wayland desktops without a screensaver on the bus. Each is asked only
// where it applies, and named in a failure only then.
class TestLockDesktopCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void locker_without_dbus_name_data();
    void locker_without_dbus_name();

private:
    std::unique_ptr<PrivateBus> _session_bus;
    std::unique_ptr<PrivateBus> _system_bus;
    std::unique_ptr<LockCaller> _caller;
    FakeCommands _commands;
    bool _gnome_running = false;
};

void TestLockDesktopCommands::initTestCase()
{
    _session_bus = std::make_unique<PrivateBus>(PrivateBus::Role::Session);
    QCOMPARE(_session_bus->start(), std::nullopt);
    _system_bus = std::make_unique<PrivateBus>(PrivateBus::Role::System);
    QCOMPARE(_system_bus->start(), std::nullopt);
    QCOMPARE(_commands.install(), std::nullopt);
    _caller = std::make_unique<LockCaller>();
    // Each locker here either stays or is gone at once.
    screen_lock::set_settle_time(short_settle);
}

void TestLockDesktopCommands::cleanup()
{
    // Done first because a failed QCOMPARE below returns from cleanup(). A swaylock left running
    // into the next row could count as that row's lock.
    _commands.release_swaylocks();
    if (std::exchange(_gnome_running, false))
        QCOMPARE(stop_mock(*_session_bus, gnome_screensaver.service), std::nullopt);
}

void TestLockDesktopCommands::locker_without_dbus_name_data()
{
    // Rows fill the columns by position, in this order, and a plain string literal becomes a
    // QString. A column moved here has to be moved in all the rows as well.
    QTest::addColumn<QStringList>("session");       // the session's variables, "NAME=value"
    QTest::addColumn<bool>("with_screensaver");     // one on the bus, refusing Lock
    QTest::addColumn<QString>("xscreensaver");      // "" no daemon, "unlocked", "locked"
    QTest::addColumn<QString>("on_lock");           // what xscreensaver's -lock does
    QTest::addColumn<QString>("swaylock");          // "locks", "quits", "another", "fails"
    QTest::addColumn<QString>("own_swaylock_on");  // the display of a swaylock of the user's, if any
    QTest::addColumn<QString>("xdg");               // "refuses", "locks-xscreensaver"
    QTest::addColumn<QString>("outcome");           // the way that locked, or how the failure ends
    // The command lines in the order they ran; an empty list means that they are not compared.
    QTest::addColumn<QStringList>("runs");

    const QStringList x11{QStringLiteral("DISPLAY=:99")};
    // Displays of this run's own, since a swaylock of the user's is looked for by
    // its display: a run of this test beside this one holds swaylocks of its own.
    const QString display = QStringLiteral("wayland-%1").arg(QCoreApplication::applicationPid());
    const QString other_display = display + QStringLiteral("-other");
    const QStringList sway{QStringLiteral("WAYLAND_DISPLAY=") + display, QStringLiteral("XDG_CURRENT_DESKTOP=sway")};
    const QStringList other_wayland{QStringLiteral("WAYLAND_DISPLAY=") + display,
                                    QStringLiteral("XDG_CURRENT_DESKTOP=Hyprland")};
    const QString time = QStringLiteral("xscreensaver-command -time");
    const QString lock = QStringLiteral("xscreensaver-command -lock");
    const QString xdg = QStringLiteral("xdg-screensaver lock");
    const QString swaylock = QStringLiteral("swaylock -f");

    // The first look at whether the screen is locked already asks xscreensaver
    // too; a confirmation counts when it still holds a moment later.
    QTest::newRow("xscreensaver locks and says so")
        << x11 << false << "unlocked" << "locks" << "fails" << "" << "refuses" << "locked by xscreensaver"
        << QStringList{time, time, lock, time, time};
    QTest::newRow("xscreensaver locked already: not asked again")
        << x11 << false << "locked" << "locks" << "fails" << "" << "refuses" << "locked by xscreensaver already"
        << QStringList{time, time};
    // The -lock run exits 0, so the request counts as taken and the two ways after it are held
    // back. This is the one row with an empty runs list: how many -time runs fit into the 2 s is
    // not fixed.
    QTest::newRow("xscreensaver takes -lock and stays unlocked")
        << x11 << false << "unlocked" << "ignores" << "fails" << "" << "refuses"
        << "xscreensaver: requested, not confirmed: -time does not say locked after 2 s; xdg-screensaver: not run: "
           "xscreensaver has the request and has not confirmed it; logind: not asked: xscreensaver has the request and "
           "has not confirmed it"
        << QStringList{};
    // Here -lock exits 1, so xscreensaver has taken no request and, unlike in the row above,
    // xdg-screensaver is run. It writes the state file that both scripts share, and the two -time
    // runs after it see the lock.
    QTest::newRow("xdg-screensaver's lock confirmed by xscreensaver")
        << x11 << false << "unlocked" << "refuses" << "fails" << "" << "locks-xscreensaver"
        << "locked by xdg-screensaver" << QStringList{time, time, lock, xdg, time, time};
    QTest::newRow("no xscreensaver daemon: not asked, not named")
        << x11 << false << "" << "locks" << "fails" << "" << "refuses" << xdg_and_logind_failed
        << QStringList{time, time, xdg};
    // The state file is there, so xscreensaver-command would answer if it were run; the record has
    // to show that it was not.
    QTest::newRow("no X display: xscreensaver-command never guesses one")
        << QStringList{} << false << "unlocked" << "locks" << "fails" << "" << "refuses" << xdg_and_logind_failed
        << QStringList{xdg};
    QTest::newRow("sway: swaylock -f locks") << sway << false << "" << "locks" << "locks" << "" << "refuses"
                                             << "locked by swaylock" << QStringList{swaylock};
    // The bus has a screensaver here, which refuses, and swaylock is run all the same. In the
    // Hyprland row with the same screensaver it is not, so what tells the two apart is SWAYSOCK,
    // with no XDG_CURRENT_DESKTOP set.
    QTest::newRow("sway named by its socket alone")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=") + display, QStringLiteral("SWAYSOCK=/run/user/sway-ipc.sock")}
        << true << "" << "locks" << "locks" << "" << "refuses" << "locked by swaylock" << QStringList{swaylock};
    QTest::newRow("another Wayland desktop without a screensaver: swaylock")
        << other_wayland << false << "" << "locks" << "locks" << "" << "refuses" << "locked by swaylock"
        << QStringList{swaylock};
    QTest::newRow("another Wayland desktop with a screensaver on the bus: no swaylock")
        << other_wayland << true << "" << "locks" << "locks" << "" << "refuses" << xdg_and_logind_failed
        << QStringList{xdg};
    // The desktop's name says sway, but WAYLAND_DISPLAY is unset, and that rules swaylock out.
    // DISPLAY is unset too, so xscreensaver-command is not run either.
    QTest::newRow("an X11 session: no swaylock") << QStringList{QStringLiteral("XDG_CURRENT_DESKTOP=sway")} << false
                                                 << "" << "locks" << "locks" << "" << "refuses"
                                                 << xdg_and_logind_failed << QStringList{xdg};
    QTest::newRow("swaylock refused beside a swaylock of the user's: locked")
        << sway << false << "" << "locks" << "another" << display << "refuses" << "locked by swaylock"
        << QStringList{swaylock};
    // The script answers exactly as in the row above. The display of the held swaylock is what
    // differs, and it turns the lock into a failure.
    QTest::newRow("swaylock refused beside one of the user's on another display: failed")
        << sway << false << "" << "locks" << "another" << other_display << "refuses"
        << QStringLiteral("swaylock: exit status 2 ([main.c:1170] Exiting - failed to inhibit input: is another "
                          "lockscreen already running?); ")
               + xdg_and_logind_failed
        << QStringList{swaylock, xdg};
    QTest::newRow("swaylock refused with none of the user's running: failed")
        << sway << false << "" << "locks" << "another" << "" << "refuses"
        << QStringLiteral("swaylock: exit status 2 ([main.c:1170] Exiting - failed to inhibit input: is another "
                          "lockscreen already running?); ")
               + xdg_and_logind_failed
        << QStringList{swaylock, xdg};
    // The script exits 0 and leaves no process behind. The exit status alone is no lock, so the
    // chain goes on to xdg-screensaver.
    QTest::newRow("swaylock gone a second after its exit 0: failed")
        << sway << false << "" << "locks" << "quits" << "" << "refuses"
        << QStringLiteral("swaylock: confirmed, then no swaylock of the user's runs after 0.1 s; ")
               + xdg_and_logind_failed
        << QStringList{swaylock, xdg};
    QTest::newRow("swaylock cannot reach the compositor: failed")
        << sway << false << "" << "locks" << "fails" << "" << "refuses"
        << QStringLiteral("swaylock: exit status 1 (Unable to connect to the compositor.); ") + xdg_and_logind_failed
        << QStringList{swaylock, xdg};
}

void TestLockDesktopCommands::locker_without_dbus_name()
{
    QFETCH(QStringList, session);
    QFETCH(bool, with_screensaver);
    QFETCH(QString, xscreensaver);
    QFETCH(QString, on_lock);
    QFETCH(QString, swaylock);
    QFETCH(QString, own_swaylock_on);
    QFETCH(QString, xdg);
    QFETCH(QString, outcome);
    QFETCH(QStringList, runs);

    for (const QString& variable : session_variables)
        qunsetenv(qPrintable(variable));
    // The name is what stands before the first =, the value all that follows: "DISPLAY=:99" sets
    // DISPLAY to ":99".
    for (const QString& setting : session)
        qputenv(qPrintable(setting.section(QLatin1Char('='), 0, 0)), setting.section(QLatin1Char('='), 1).toUtf8());
    if (with_screensaver) {
        QCOMPARE(start_screensaver(*_session_bus, gnome_screensaver, LockAnswer::Refuses), std::nullopt);
        _gnome_running = true;
    }
    if (!own_swaylock_on.isEmpty())
        QCOMPARE(_commands.hold_swaylock(own_swaylock_on), std::nullopt);
    _commands.set(xscreensaver, on_lock, swaylock, xdg);
    _caller->take_lines();

    const std::optional<QString> result = _caller->lock();
    if (outcome.startsWith(QLatin1String("locked by "))) {
        QVERIFY2(!result, qPrintable(result.value_or(QString())));
        const QStringList lines = _caller->take_lines();
        QCOMPARE(lines.value(0), QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg)."));
        // Words are counted from 0, so "locked by xscreensaver already" gives xscreensaver here,
        // and its last word asks for the suffix in the pattern below.
        const QString way = outcome.section(QLatin1Char(' '), 2, 2);
        const QRegularExpression named(QStringLiteral("\\[System\\] Blokada potwierdzona przez %1 \\(\\d+,\\d\\d s\\)%2")
                                           .arg(QRegularExpression::escape(way),
                                                outcome.endsWith(QLatin1String(" already"))
                                                    ? QStringLiteral(": ekran był już zablokowany")
                                                    : QString()));
        QVERIFY2(named.match(lines.value(1)).hasMatch(), qPrintable(lines.join(QLatin1Char('\n'))));
    } else {
        QVERIFY(result);
        // The failure begins with what the bus screensavers said, which the rows leave out. The ";
        // " in front makes the expected text start at the boundary between two ways, not in the
        // middle of one.
        QVERIFY2(result->endsWith(QStringLiteral("; ") + outcome), qPrintable(*result));
    }
    if (!runs.isEmpty())
        QCOMPARE(_commands.runs(), runs);
}

// The application has no GUI part, so the test itself needs no display while its rows unset
// DISPLAY and WAYLAND_DISPLAY.
QTEST_GUILESS_MAIN(TestLockDesktopCommands)
#include "tst_lock_desktop_commands.moc"
