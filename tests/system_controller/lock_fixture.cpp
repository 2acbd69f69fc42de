/*
 * Builds the surroundings in which a test runs lock_system: a thread to call it on, a fake
 * xdg-screensaver on PATH, and screensaver and logind services on private buses. The services are
 * Python programs or snippets run in other processes, and their start functions return once the
 * peer owns its name or says it listens, so a test can lock right after. What happened is read
 * back through recorded D-Bus calls, a file of runs and captured log lines. PATH and the log sink
 * belong to the whole process, so fixtures that set them affect each other.
 */
#include "system_controller/lock_fixture.h"

#include "common/log.h"
#include "system_controller/system_controller.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>

namespace korvane::test {

// The sink is in place before the thread starts, so no line of a lock is missed. Lines are added
// on the loop thread and taken on the test's, hence the mutex.
LockCaller::LockCaller()
{
    set_log_sink([this](const QString& line) {
        std::lock_guard lock(_mutex);
        _lines << line;
    });
    _context = new QObject;
    // An object can be pushed to another thread only from the one it lives in, and only without a
    // parent, so this happens here and `_context` has no owner but the connection below.
    _context->moveToThread(&_thread);
    // Deferred deletions are still carried out as the thread finishes, so the object dies on its
    // own thread and the destructor need not delete it.
    QObject::connect(&_thread, &QThread::finished, _context, &QObject::deleteLater);
    _thread.start();
}

LockCaller::~LockCaller()
{
    // The loop must be over before the members go: destroying a running QThread aborts the
    // program. The sink is cleared last because its lambda uses `_mutex` and `_lines` through
    // `this`.
    _thread.quit();
    _thread.wait();
    set_log_sink({});
}

std::optional<QString> LockCaller::lock()
{
    std::optional<QString> outcome;
    // The caller sleeps until the lambda has run, which keeps the reference to `outcome` valid.
    // Called from the loop thread itself, this would deadlock.
    QMetaObject::invokeMethod(_context, [&outcome] { outcome = lock_system(); }, Qt::BlockingQueuedConnection);
    return outcome;
}

QStringList LockCaller::take_lines()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_lines, {});
}

// Must run before set_behaviour, which copies `_path_with_fake` into PATH. With the folder /tmp/a
// and a PATH of /usr/bin it becomes /tmp/a:/usr/bin, so the fake is found first. Until told
// otherwise the fake fails with status 1.
std::optional<QString> FakeXdgScreensaver::install()
{
    if (!_folder.isValid())
        return QStringLiteral("no temporary folder: ") + _folder.errorString();
    _path_with_fake = QFile::encodeName(_folder.path()) + ':' + qgetenv("PATH");
    return set_behaviour(Behaviour::ExitOne);
}

std::optional<QString> FakeXdgScreensaver::set_behaviour(Behaviour behaviour)
{
    const QString script_path = _folder.filePath(QStringLiteral("xdg-screensaver"));
    QFile::remove(script_path);
    if (behaviour == Behaviour::Missing) {
        qputenv("PATH", QFile::encodeName(_folder.path()));
        return std::nullopt;
    }
    // Restored before the switch, because findExecutable searches PATH: after Missing, neither
    // sleep nor dbus-send would be found.
    qputenv("PATH", _path_with_fake);
    QByteArray ending;
    switch (behaviour) {
    case Behaviour::ExitZero:
        ending = "exit 0\n";
        break;
    case Behaviour::ExitOne:
        ending = "exit 1\n";
        break;
    case Behaviour::Hang:
        // exec, so that killing the script stops the sleep too.
        ending = "exec " + QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("sleep"))) + " 10\n";
        break;
    case Behaviour::LocksSession:
        // dbus-send finds the private system bus through the inherited environment, so
        // start_logind must have run on it. --print-reply makes it wait for the answer, so the
        // hint is set before the script ends, with dbus-send's own exit status.
        ending = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("dbus-send")))
            + " --system --print-reply --dest=org.freedesktop.login1 " + logind_session_path.toUtf8()
            + " org.freedesktop.login1.Session.SetLockedHint boolean:true >/dev/null\n";
        break;
    case Behaviour::Missing:
        break;
    }
    QFile script(script_path);
    const QByteArray runs_path = QFile::encodeName(_folder.filePath(QStringLiteral("runs")));
    // The arguments are appended before the ending runs, so a run that hangs or fails is recorded
    // too. A run with the argument lock adds the line "lock".
    if (!script.open(QIODevice::WriteOnly)
        || script.write("#!/bin/sh\necho \"$*\" >> '" + runs_path + "'\n" + ending) < 0)
        return QStringLiteral("cannot write the fake xdg-screensaver: ") + script.errorString();
    // The script has to be flushed and closed before anybody runs it: Linux refuses to execute a
    // file that is open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return std::nullopt;
}

QStringList FakeXdgScreensaver::take_runs()
{
    QFile runs(_folder.filePath(QStringLiteral("runs")));
    // No file means no run since the last take, because taking removes it and the script's >>
    // creates it again.
    if (!runs.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(runs.readAll());
    runs.close();
    runs.remove();
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace {

const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");

} // namespace

// Claims the name with an empty mock object, then adds Lock and GetActive as Python code. The
// snippets share the mock object as `self`: Lock leaves `locked_at` there and GetActive looks for
// it, so GetActive is false until the first Lock.
std::optional<QString> start_screensaver(PrivateBus& bus, const ScreensaverName& name, LockAnswer answer)
{
    if (auto error = bus.start_mock(name.service, name.path, name.service))
        return error;
    QString lock_code;
    QString active_code = QStringLiteral("ret = False");
    switch (answer) {
    case LockAnswer::Confirms:
        lock_code = QStringLiteral("self.locked_at = time.time()");
        active_code = QStringLiteral("ret = hasattr(self, 'locked_at')");
        break;
    case LockAnswer::ConfirmsLate:
        lock_code = QStringLiteral("self.locked_at = time.time()");
        // A Lock at 10.0 s gives false at 10.2 s and true from 10.3 s on.
        active_code = QStringLiteral("ret = hasattr(self, 'locked_at') and time.time() >= self.locked_at + 0.3");
        break;
    case LockAnswer::NeverActive:
        lock_code = QStringLiteral("pass");
        break;
    case LockAnswer::Refuses:
        lock_code = QStringLiteral("raise dbus.exceptions.DBusException('Locking is disabled', name='%1.Error')")
                        .arg(name.service);
        break;
    case LockAnswer::Hangs:
        // The sleep blocks the mock's only loop, so GetActive goes unanswered for those 10 s as
        // well. SlowScreensaver is the one that delays Lock alone.
        lock_code = QStringLiteral("time.sleep(10)");
        break;
    case LockAnswer::WithoutLock:
        // The name is owned, but calls to Lock and GetActive fail as unknown methods.
        return std::nullopt;
    case LockAnswer::ConfirmsThenLeaves:
        // The timer runs on the mock's main loop, so Lock can return first; 300 ms later the
        // process exits without cleanup and its name leaves the bus.
        lock_code = QStringLiteral("self.locked_at = time.time()\n"
                                   "from gi.repository import GLib\n"
                                   "GLib.timeout_add(%1, lambda: os._exit(0))")
                        .arg(leaves_after_lock.count());
        active_code = QStringLiteral("ret = hasattr(self, 'locked_at')");
        break;
    }
    // The arguments are interface, method, input signature, output signature and code. Lock
    // returns nothing, and its input signature is "s" for Cinnamon and empty for the others.
    if (auto error = bus.call(name.service, name.path, mock_interface, QStringLiteral("AddMethod"),
                              {name.service, QStringLiteral("Lock"), name.lock_signature, QString(), lock_code}))
        return error;
    return bus.call(name.service, name.path, mock_interface, QStringLiteral("AddMethod"),
                    {name.service, QStringLiteral("GetActive"), QString(), QStringLiteral("b"), active_code});
}

SlowScreensaver::~SlowScreensaver()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    _process.waitForFinished(3000);
}

// Runs its own Python service instead of dbusmock, so that Lock can be answered later from a
// timer. `active` is set before the reply goes out, so a caller that has Lock's answer finds
// GetActive true. The object is exported before the name is claimed, so whoever sees the name can
// call its methods.
std::optional<QString> SlowScreensaver::start(PrivateBus& bus, const ScreensaverName& name,
                                              std::optional<std::chrono::milliseconds> answer_after)
{
    // Lock's reply is held back on the main loop, which goes on serving the other calls.
    static const QString service = QStringLiteral(R"(
import sys
import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

name, path, answer_after_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()

class Screensaver(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, path)
        self.active = False
        self.lock_calls = 0

    @dbus.service.method(name, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
    def Lock(self, reply, error):
        self.lock_calls += 1
        if answer_after_ms >= 0:
            GLib.timeout_add(answer_after_ms, lambda: self.answer(reply))

    def answer(self, reply):
        self.active = True
        reply()
        return False

    @dbus.service.method(name, in_signature='', out_signature='b')
    def GetActive(self):
        return self.active

    @dbus.service.method(name, in_signature='', out_signature='u')
    def LockCalls(self):
        return self.lock_calls

screensaver = Screensaver()
owned = dbus.service.BusName(name, bus)
GLib.MainLoop().run()
)");
    _name = name;
    _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    _process.setProcessEnvironment(environment);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script arms its timer only for values from 0 up: 2 s is passed as 2000, and an empty
    // `answer_after` as -1, which leaves Lock unanswered.
    const qint64 answer_ms = answer_after ? answer_after->count() : -1;
    _process.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), service, name.service, name.path, QString::number(answer_ms)});
    auto* interface = bus.connection().interface();
    QDeadlineTimer deadline(10000);
    while (!interface->isServiceRegistered(name.service)) {
        if (_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return QStringLiteral("the slow screensaver did not claim ") + name.service;
        QThread::msleep(20);
    }
    return std::nullopt;
}

// Works while a Lock is still pending, since the service's loop stays free. `error` must not be
// null; it is written only on failure.
int SlowScreensaver::lock_calls(const PrivateBus& bus, QString* error) const
{
    QDBusMessage reply;
    if (auto failure = bus.call(_name.service, _name.path, _name.service, QStringLiteral("LockCalls"), {}, &reply)) {
        *error = *failure;
        return -1;
    }
    return static_cast<int>(reply.arguments().value(0).toUInt());
}

// Needs an earlier start, which sets `_name`. The daemon drops the name when it notices the closed
// connection, which can be after the process has ended, hence the second wait.
std::optional<QString> SlowScreensaver::stop(PrivateBus& bus)
{
    _process.kill();
    _process.waitForFinished(3000);
    auto* interface = bus.connection().interface();
    QDeadlineTimer deadline(5000);
    while (interface->isServiceRegistered(_name.service)) {
        if (deadline.hasExpired())
            return _name.service + QStringLiteral(" is still on the bus after the slow screensaver ended");
        QThread::msleep(20);
    }
    return std::nullopt;
}

std::optional<QString> start_logind(PrivateBus& bus, bool answers_session_by_pid)
{
    const QString name = QStringLiteral("org.freedesktop.login1");
    const QString manager_path = QStringLiteral("/org/freedesktop/login1");
    if (auto error = bus.start_template(QStringLiteral("logind"), name))
        return error;
    // The arguments are the session's id, seat, user id, user name and whether it is active. The
    // id c1 gives the object the path in logind_session_path.
    if (auto error = bus.call(name, manager_path, mock_interface, QStringLiteral("AddSession"),
                              {QStringLiteral("c1"), QStringLiteral("seat0"), static_cast<uint>(::getuid()),
                               QStringLiteral("korvane"), true}))
        return error;
    if (!answers_session_by_pid)
        return std::nullopt;
    // In a test process with PID 4242, a call with 4242 returns the session's path and any other
    // number raises NoSessionForPID.
    const QString code = QStringLiteral(
        "if args[0] != %1:\n"
        "    raise dbus.exceptions.DBusException('PID ' + str(args[0]) + ' does not belong to any known session',"
        " name='org.freedesktop.login1.NoSessionForPID')\n"
        "ret = '%2'\n")
                             .arg(QCoreApplication::applicationPid())
                             .arg(logind_session_path);
    return bus.call(name, manager_path, mock_interface, QStringLiteral("AddMethod"),
                    {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"),
                     QStringLiteral("u"), QStringLiteral("o"), code});
}

LockedHintSetter::~LockedHintSetter()
{
    stop();
}

// The listener runs in a process of its own, so it can react while the test's thread is blocked in
// a lock call.
std::optional<QString> LockedHintSetter::start(const PrivateBus& system_bus)
{
    // It prints its line once its match rule is in place, so no signal is missed.
    static const QString listener = QStringLiteral(R"(
import sys
import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
path = sys.argv[1]
session = dbus.Interface(bus.get_object('org.freedesktop.login1', path), 'org.freedesktop.login1.Session')
bus.add_signal_receiver(lambda: session.SetLockedHint(True), 'Lock', 'org.freedesktop.login1.Session',
                        None, path)
print('listening', flush=True)
GLib.MainLoop().run()
)");
    _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), system_bus.address());
    _process.setProcessEnvironment(environment);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), listener, logind_session_path});
    QDeadlineTimer deadline(10000);
    // Ends at a full line, at the process's end or after 10 s. waitForReadyRead also takes in the
    // output, as no event loop runs here.
    while (!_process.canReadLine() && _process.state() != QProcess::NotRunning && !deadline.hasExpired())
        _process.waitForReadyRead(100);
    if (!_process.canReadLine()) {
        // Leaves no half-started listener behind.
        stop();
        return QStringLiteral("the LockedHint setter did not start listening");
    }
    return std::nullopt;
}

// Does nothing when no process runs, so it may be called before start, more than once, and again
// by the destructor.
void LockedHintSetter::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    _process.waitForFinished(3000);
}

// A result of 0 means the mock answered and recorded no such call, while -1 means it could not be
// asked. `error` must not be null.
int mock_method_calls(const PrivateBus& bus, const QString& service, const QString& path,
                      const QString& method, QString* error)
{
    QList<QVariantList> recorded;
    if (auto failure = bus.mock_calls(service, path, method, &recorded)) {
        *error = *failure;
        return -1;
    }
    return int(recorded.size());
}

// A name that this bus never started passes at once if nobody owns it, and times out after 5 s if
// another peer does.
std::optional<QString> stop_mock(PrivateBus& bus, const QString& bus_name)
{
    bus.stop_template(bus_name);
    auto* interface = bus.connection().interface();
    QDeadlineTimer deadline(5000);
    while (interface->isServiceRegistered(bus_name)) {
        if (deadline.hasExpired())
            return bus_name + QStringLiteral(" is still on the bus after its mock stopped");
        QThread::msleep(20);
    }
    return std::nullopt;
}

} // namespace korvane::test
