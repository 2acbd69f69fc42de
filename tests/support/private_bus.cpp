/*
 * Runs a dbus-daemon on a socket in a temporary folder, starts python3 dbusmock processes as peers
 * on it, and calls methods over a connection of the test's own. start() comes first: it yields the
 * address that the mocks get through their environment, and the connection over which each launch
 * waits for its bus name. Failures come back as text, an empty optional meaning success, and waits
 * and calls block the calling thread. Teardown goes from the peers to the connection and then to
 * the daemon.
 */
#include "support/private_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace korvane::test {

namespace {

constexpr int start_timeout_ms = 10000;

// Children die with the test process, even when it crashes.
void die_with_parent(QProcess& process)
{
    // Runs in the child between fork and exec; the setting outlives the exec, so it applies to the
    // program started. It has to be installed before start().
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Asks with SIGTERM, then uses SIGKILL after 3 s, so one process can hold up the caller for about
// 6 s at most. A process that already ended costs nothing.
void stop_process(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// The session bus's rules, which let every peer own names and call every
// method, as a test bus standing in for either bus needs; but no service
// folders, so that nothing installed on the machine (a desktop's screen
// locker, the accessibility bus) is started on demand behind the test's back.
std::optional<QString> write_bus_config(const QTemporaryDir& folder, const QString& config_path)
{
    if (!folder.isValid())
        return QStringLiteral("no folder for the private bus: ") + folder.errorString();
    QFile config(config_path);
    // With unix:dir= the daemon picks the socket's name in the folder itself, so the address is
    // known only once the daemon prints it.
    const QByteArray text = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + QFile::encodeName(folder.path()) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // A short write counts as a failure too. The file is flushed and closed when `config` goes out
    // of scope, before start() launches the daemon that reads it.
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size())
        return QStringLiteral("cannot write the private bus's configuration: ") + config.errorString();
    return std::nullopt;
}

} // namespace

PrivateBus::PrivateBus(Role role)
    : _role(role)
{
}

PrivateBus::~PrivateBus()
{
    // Mocks end while their bus still runs, so none of them sees its connection break first.
    for (auto& peer : _peers)
        stop_process(*peer.process);
    _peers.clear();
    // The name is empty when start() gave up before connecting, just as `_daemon` is null when the
    // configuration could not be written.
    if (!_connection_name.isEmpty())
        QDBusConnection::disconnectFromBus(_connection_name);
    if (_daemon)
        stop_process(*_daemon);
}

std::optional<QString> PrivateBus::start()
{
    const QString config_path = _folder.filePath(QStringLiteral("bus.conf"));
    if (auto error = write_bus_config(_folder, config_path))
        return error;
    _daemon = std::make_unique<QProcess>();
    die_with_parent(*_daemon);
    // Standard output must carry the address line alone; standard error is kept apart for the
    // message given when no address comes.
    _daemon->setProcessChannelMode(QProcess::SeparateChannels);
    // --nofork keeps the daemon in the process that QProcess holds, so that stopping this process
    // stops the bus.
    _daemon->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config_path,
                                                   QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!_daemon->waitForStarted(start_timeout_ms))
        return QStringLiteral("dbus-daemon did not start: ") + _daemon->errorString();
    QDeadlineTimer deadline(start_timeout_ms);
    while (!_daemon->canReadLine() && !deadline.hasExpired())
        _daemon->waitForReadyRead(100);
    // If the wait ran out there is no line to read, the address is empty and the next check
    // reports it.
    _address = QString::fromUtf8(_daemon->readLine()).trimmed();
    if (_address.isEmpty())
        return QStringLiteral("dbus-daemon printed no address: ") + QString::fromUtf8(_daemon->readAllStandardError());
    const char* variable = _role == Role::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    qputenv(variable, _address.toUtf8());
    // Connection names are shared by the whole process; the object's address keeps a system and a
    // session bus of one test apart.
    _connection_name = QStringLiteral("korvane-test-%1").arg(reinterpret_cast<quintptr>(this));
    auto bus = QDBusConnection::connectToBus(_address, _connection_name);
    if (!bus.isConnected())
        return QStringLiteral("cannot connect to the private bus: ") + bus.lastError().message();
    return std::nullopt;
}

std::optional<QString> PrivateBus::start_template(const QString& name, const QString& bus_name,
                                                  const QString& parameters)
{
    QStringList arguments{QStringLiteral("--template"), name};
    if (!parameters.isEmpty())
        arguments << QStringLiteral("--parameters") << parameters;
    return start_dbusmock(arguments, bus_name,
                          QStringLiteral("dbusmock template %1 did not claim %2").arg(name, bus_name));
}

std::optional<QString> PrivateBus::start_mock(const QString& bus_name, const QString& path,
                                              const QString& interface)
{
    return start_dbusmock({bus_name, path, interface}, bus_name,
                          QStringLiteral("dbusmock did not claim %1").arg(bus_name));
}

// Launches python3 -m dbusmock with the given arguments and waits for the name. The process joins
// `_peers` only after the claim; on an earlier return its QProcess is destroyed, which kills it.
std::optional<QString> PrivateBus::start_dbusmock(const QStringList& mock_arguments, const QString& bus_name,
                                                  const QString& unclaimed_error)
{
    auto process = std::make_unique<QProcess>();
    die_with_parent(*process);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(_role == Role::System ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")
                                             : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       _address);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // dbusmock logs every call on standard output: unread, that log would fill
    // the pipe and stall the mock while no events run, or grow without bound.
    process->setStandardOutputFile(QProcess::nullDevice());
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock")};
    // dbusmock joins the session bus unless told otherwise, so the option must agree with the
    // variable set above.
    if (_role == Role::System)
        arguments << QStringLiteral("--system");
    arguments << mock_arguments;
    process->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!process->waitForStarted(start_timeout_ms))
        return QStringLiteral("dbusmock did not start: ") + process->errorString();
    auto* interface = connection().interface();
    QDeadlineTimer deadline(start_timeout_ms);
    // A started process is not yet a serving one: Python still has to load and claim the name. The
    // check accepts any owner, so an earlier peer of this name must have left the bus before.
    while (!interface->isServiceRegistered(bus_name)) {
        if (process->state() == QProcess::NotRunning || deadline.hasExpired())
            return unclaimed_error;
        QThread::msleep(20);
    }
    _peers.push_back({bus_name, std::move(process)});
    return std::nullopt;
}

// Returns when the process has ended, which can be before the daemon drops the name; stop_mock
// waits for that as well. An unknown name does nothing.
void PrivateBus::stop_template(const QString& bus_name)
{
    for (auto it = _peers.begin(); it != _peers.end(); ++it) {
        if (it->bus_name == bus_name) {
            stop_process(*it->process);
            _peers.erase(it);
            return;
        }
    }
}

QDBusConnection PrivateBus::connection() const
{
    return QDBusConnection(_connection_name);
}

std::optional<QString> PrivateBus::call(const QString& service, const QString& path, const QString& interface,
                                        const QString& method, const QVariantList& arguments,
                                        QDBusMessage* reply) const
{
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Waits up to 10 s without running the event loop. A timeout arrives as an error message too,
    // so it takes the same path, and `reply` stays untouched.
    const auto answer = connection().call(message, QDBus::Block, start_timeout_ms);
    if (answer.type() == QDBusMessage::ErrorMessage)
        return answer.errorName() + QStringLiteral(": ") + answer.errorMessage();
    if (reply)
        *reply = answer;
    return std::nullopt;
}

std::optional<QString> PrivateBus::mock_calls(const QString& service, const QString& path, const QString& method,
                                              QList<QVariantList>* calls) const
{
    QDBusMessage reply;
    if (auto error = call(service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"),
                          {method}, &reply))
        return error;
    // a(tav): one (time stamp, arguments) pair per call.
    const auto recorded = reply.arguments().value(0).value<QDBusArgument>();
    // Cleared only after the call succeeded, so a failure leaves the caller's list as it was.
    calls->clear();
    recorded.beginArray();
    while (!recorded.atEnd()) {
        quint64 time_stamp = 0;
        QVariantList arguments;
        // The reads must follow the signature in order: the time stamp is read only to get past
        // it. A call without arguments still adds an empty list, so the list's size is the number
        // of calls.
        recorded.beginStructure();
        recorded >> time_stamp;
        recorded.beginArray();
        while (!recorded.atEnd()) {
            QDBusVariant argument;
            recorded >> argument;
            arguments << argument.variant();
        }
        recorded.endArray();
        recorded.endStructure();
        *calls << arguments;
    }
    recorded.endArray();
    return std::nullopt;
}

} // namespace korvane::test
