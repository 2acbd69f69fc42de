#include "system_controller/lock_linux.h"

#include "system_controller/bounded_process.h"
#include "system_controller/screen_lock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <unistd.h>

// Linux has no single screen lock. `xdg-screensaver lock` alone fails, or exits 0
// without locking, on GNOME, on Wayland sessions and on several other desktops,
// and logind's Session.Lock only sends a signal that nothing may hear. So the
// desktops' own D-Bus lockers are asked first, then xdg-screensaver, then
// logind, and a way counts only once the desktop confirms the lock: the
// screensaver's GetActive, or the session's LockedHint, turns true, and is
// still true, from the same locker, a moment later. Each way gets its own time
// bounds: a hung peer must not hold the attempt for long.
namespace korvane::screen_lock {

namespace {

using namespace std::chrono_literals;

// For the calls that make one way's request, or for the xdg-screensaver run.
constexpr std::chrono::milliseconds REQUEST_BOUND = 3000ms;
// From an accepted request until the desktop must say it is locked.
constexpr std::chrono::milliseconds CONFIRMATION_BOUND = 2000ms;
constexpr std::chrono::milliseconds CONFIRMATION_POLL_INTERVAL = 50ms;
// For telling a locker slow to answer Lock from a hung one: it answers GetActive.
constexpr std::chrono::milliseconds ALIVE_BOUND = 500ms;
// A locker that confirms and then crashes has locked nothing: a confirmation
// counts once the same locker still says so settle_time() later.
std::atomic<std::chrono::milliseconds::rep> settle_ms{1000};
// For the one look, before any request, at whether the screen is locked already.
constexpr std::chrono::milliseconds ALREADY_LOCKED_BOUND = 1000ms;

const QString STOPPED_TEXT = QStringLiteral("stopped: the program is ending");

// What is left of `timer`, in the milliseconds the bounded runs take.
std::chrono::milliseconds remaining(const QDeadlineTimer& timer)
{
    return std::chrono::milliseconds(std::max<qint64>(0, timer.remainingTime()));
}

QString seconds_text(std::chrono::milliseconds bound)
{
    return QString::number(std::chrono::duration<double>(bound).count()) + QStringLiteral(" s");
}

// A deadline with the bound it was set from, which a time-out names.
struct Deadline {
    explicit Deadline(std::chrono::milliseconds from)
        : bound(from)
        , timer(from)
    {
    }
    std::chrono::milliseconds bound;
    QDeadlineTimer timer;
};

QString no_answer_text(const Deadline& deadline)
{
    return QStringLiteral("no answer within ") + seconds_text(deadline.bound);
}

// Waits `length`, or less when a stop is requested meanwhile; false then.
bool pause(const StopSignal& stop, std::chrono::milliseconds length)
{
    return stop.wait_for(length);
}

// A log line holds one line. Peers written in Python answer with their whole
// traceback, whose last line names the error.
QString last_line(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (!line->trimmed().isEmpty())
            return line->trimmed();
    }
    return {};
}

// One bus as it is at the time of a way's attempt. Qt keeps a lost connection
// as it was, and its lastError is whatever failed last on it, often another
// part of the program's call; so a connection that is not there is made afresh,
// and that try's error is the reason (or its connection serves, when the bus
// is back).
class AttemptBus {
public:
    explicit AttemptBus(QDBusConnection::BusType type)
        : _connection(type == QDBusConnection::SessionBus ? QDBusConnection::sessionBus()
                                                           : QDBusConnection::systemBus())
    {
        if (_connection.isConnected())
            return;
        static std::atomic<unsigned> tries{0};
        _fresh_name = QStringLiteral("korvane-lock-%1").arg(tries.fetch_add(1));
        _connection = QDBusConnection::connectToBus(type, _fresh_name);
        if (!_connection.isConnected())
            _error = QLatin1String(type == QDBusConnection::SessionBus ? "session" : "system")
                + QStringLiteral(" bus unavailable (") + last_line(_connection.lastError().message())
                + QLatin1Char(')');
    }
    ~AttemptBus()
    {
        if (!_fresh_name.isEmpty())
            QDBusConnection::disconnectFromBus(_fresh_name);
    }
    AttemptBus(const AttemptBus&) = delete;
    AttemptBus& operator=(const AttemptBus&) = delete;

    const QDBusConnection& connection() const { return _connection; }
    // Why the bus cannot be reached now; nothing when it can.
    const std::optional<QString>& error() const { return _error; }

private:
    QDBusConnection _connection;
    QString _fresh_name;
    std::optional<QString> _error;
};

struct CallFailure {
    QString name; // the D-Bus error name, empty when no call was made
    QString text;
    // No answer within our own bound: the peer may still act on the call.
    bool unanswered = false;
};

// Calls one method and waits for its reply until `deadline`, the reply going
// to `reply`.
std::optional<CallFailure> call(const QDBusConnection& bus, const QString& service, const QString& path,
                                const QString& interface, const QString& method,
                                const QVariantList& arguments, const Deadline& deadline,
                                QDBusMessage* reply = nullptr)
{
    if (deadline.timer.hasExpired())
        return CallFailure{{}, no_answer_text(deadline)};
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // At least 1 ms: a zero or negative timeout would mean the bus default of 25 s.
    const int timeout_ms = std::max(1, static_cast<int>(deadline.timer.remainingTime()));
    QElapsedTimer waited;
    waited.start();
    const QDBusMessage answer = bus.call(message, QDBus::Block, timeout_ms);
    if (answer.type() == QDBusMessage::ErrorMessage) {
        const QString name = answer.errorName();
        // NoReply also comes from a peer that quit without answering; only one
        // after the whole wait is our own time-out. Qt runs the reply timer as a
        // coarse timer, which may fire up to 5 % early.
        const bool timed_out = (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                                || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
            && waited.hasExpired(timeout_ms * 9 / 10);
        if (timed_out)
            return CallFailure{name, no_answer_text(deadline), true};
        const QString text = last_line(answer.errorMessage());
        return CallFailure{name, text.isEmpty() ? name : text};
    }
    if (answer.type() != QDBusMessage::ReplyMessage)
        return CallFailure{{}, QStringLiteral("no reply")};
    if (reply)
        *reply = answer;
    return std::nullopt;
}

// The unique connection that owns `service` now, empty when none does. Asked
// of the bus itself, so that no locker is started for the question.
QString name_owner(const QDBusConnection& bus, const QString& service, const Deadline& deadline)
{
    QDBusMessage reply;
    if (call(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"), {service}, deadline, &reply))
        return {};
    return reply.arguments().value(0).toString();
}

bool names_missing_object(const QString& error_name)
{
    return error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
        || error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface");
}

// What reported the screen locked, to be asked again a moment later.
struct Confirmer {
    QString name;  // the screensaver's service, or "logind"
    QString path;  // the screensaver's object, or the session's
    QString owner; // the screensaver's unique connection; empty for logind
};

// One attempt through the chain.
struct Attempt {
    explicit Attempt(const StopSignal& stop_signal)
        : stop(stop_signal)
    {
        since_start.start();
    }

    // A locker that has this attempt's request without having confirmed it:
    // it is not asked again, under another of its names or through a way that
    // reaches it again (xdg-screensaver, logind's signal).
    void hold(const QString& service, const QString& owner)
    {
        holders << service;
        if (!owner.isEmpty())
            holder_owners << owner;
    }
    std::optional<QString> held_elsewhere(const QString& what) const
    {
        if (holders.isEmpty())
            return std::nullopt;
        return what + QStringLiteral(": ") + holders.join(QStringLiteral(", "))
            + QStringLiteral(" has the request and has not confirmed it");
    }
    void note_confirmed() { confirmed_after_ms = since_start.elapsed(); }

    const StopSignal& stop;
    QElapsedTimer since_start;
    QStringList holders;
    QStringList holder_owners;
    qint64 confirmed_after_ms = 0;
};

// One look at whether the screen is locked: yes or no, or why it cannot tell.
using LockProbe = std::function<std::variant<bool, QString>(const Deadline&)>;

// Looks through `probe` until it sees the lock or the confirmation bound has
// passed. Returns nothing once the lock was seen, otherwise why not.
std::optional<QString> await_confirmation(const LockProbe& probe, const QString& still_unlocked,
                                          const StopSignal& stop)
{
    const Deadline deadline(CONFIRMATION_BOUND);
    for (;;) {
        const auto seen = probe(deadline);
        if (const auto* cannot_tell = std::get_if<QString>(&seen))
            return *cannot_tell;
        if (std::get<bool>(seen))
            return std::nullopt;
        // The next look keeps at least one interval of the bound for its answer.
        if (deadline.timer.remainingTimeAsDuration() <= 2 * CONFIRMATION_POLL_INTERVAL)
            return still_unlocked + QStringLiteral(" after ") + seconds_text(CONFIRMATION_BOUND);
        if (!pause(stop, CONFIRMATION_POLL_INTERVAL))
            return STOPPED_TEXT;
    }
}

// A desktop's screensaver service, whose interface carries the service's name.
struct Screensaver {
    const char* service;
    // Where it may be exported, in the order to try: only a peer that is there
    // without the object is asked at the next path.
    std::vector<const char*> paths;
    // Cinnamon's Lock takes the message to show on the lock screen.
    bool lock_takes_message = false;
    // MATE's and Xfce's Lock never answer (their handlers send no reply), so
    // the call is sent without waiting, after GetActive has shown the peer is there.
    bool lock_answers = true;
};

const std::vector<Screensaver>& screensavers()
{
    // The freedesktop locker is exported at its own path by most desktops and
    // at /ScreenSaver by KDE; GNOME's freedesktop name serves inhibition only.
    static const std::vector<Screensaver> all{
        {"org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}},
        {"org.gnome.ScreenSaver", {"/org/gnome/ScreenSaver"}},
        {"org.cinnamon.ScreenSaver", {"/org/cinnamon/ScreenSaver"}, true},
        {"org.mate.ScreenSaver", {"/org/mate/ScreenSaver"}, false, false},
        {"org.xfce.ScreenSaver", {"/org/xfce/ScreenSaver"}, false, false},
    };
    return all;
}

// GetActive of the screensaver at `path`, as a probe.
std::variant<bool, QString> screensaver_active(const QDBusConnection& bus, const QString& service,
                                               const QString& path, const Deadline& deadline)
{
    QDBusMessage reply;
    if (const auto failure = call(bus, service, path, service, QStringLiteral("GetActive"), {}, deadline, &reply))
        return QStringLiteral("GetActive: ") + failure->text;
    return reply.arguments().value(0).toBool();
}

const QString LOGIND_SERVICE = QStringLiteral("org.freedesktop.login1");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.login1.Session");

// The session's LockedHint, which the desktop's locker keeps up to date.
std::variant<bool, QString> session_locked_hint(const QDBusConnection& bus, const QString& session_path,
                                                const Deadline& deadline)
{
    QDBusMessage reply;
    if (const auto failure = call(bus, LOGIND_SERVICE, session_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {SESSION_INTERFACE, QStringLiteral("LockedHint")},
                                  deadline, &reply))
        return QStringLiteral("LockedHint: ") + failure->text;
    return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

// xscreensaver has no D-Bus name: its daemon answers xscreensaver-command
// through the X display's root window.
const QString XSCREENSAVER_COMMAND = QStringLiteral("xscreensaver-command");
const QString XSCREENSAVER_WAY = QStringLiteral("xscreensaver");

// Whether xscreensaver reports the screen locked; nothing when no daemon
// answers on this display (not installed, not running, or no X display, where
// the command would guess ":0", someone else's perhaps).
std::optional<bool> xscreensaver_locked(std::chrono::milliseconds bound)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return std::nullopt;
    QString answer;
    if (run_bounded_process(XSCREENSAVER_COMMAND, {QStringLiteral("-time")}, std::max(bound, 1ms), &answer))
        return std::nullopt;
    // "XScreenSaver 6.06: screen locked since Mon Dec 21 08:40:11 2026"; a
    // blanked or non-blanked screen is not locked.
    return answer.contains(QLatin1String(" locked since "));
}

// Nothing when `confirmer` still reports the lock after settle_time(), from the
// same connection; otherwise why the confirmation does not count.
std::optional<QString> stays_locked(const Confirmer& confirmer, const QDBusConnection& bus,
                                    const StopSignal& stop)
{
    const auto settle = settle_time();
    if (!pause(stop, settle))
        return STOPPED_TEXT;
    const Deadline deadline(CONFIRMATION_BOUND);
    const QString prefix = QStringLiteral("confirmed, then ");
    if (confirmer.name == XSCREENSAVER_WAY) {
        if (xscreensaver_locked(deadline.bound).value_or(false))
            return std::nullopt;
        return prefix + QStringLiteral("-time no longer says locked after ") + seconds_text(settle);
    }
    if (confirmer.owner.isEmpty()) {
        const auto seen = session_locked_hint(bus, confirmer.path, deadline);
        if (const auto* cannot_tell = std::get_if<QString>(&seen))
            return prefix + *cannot_tell;
        if (!std::get<bool>(seen))
            return prefix + QStringLiteral("LockedHint false again after ") + seconds_text(settle);
        return std::nullopt;
    }
    const QString owner = name_owner(bus, confirmer.name, deadline);
    if (owner.isEmpty())
        return prefix + QStringLiteral("it left the bus within ") + seconds_text(settle);
    if (owner != confirmer.owner)
        return prefix + QStringLiteral("another locker took its name within ") + seconds_text(settle);
    const auto seen = screensaver_active(bus, confirmer.name, confirmer.path, deadline);
    if (const auto* cannot_tell = std::get_if<QString>(&seen))
        return prefix + *cannot_tell;
    if (!std::get<bool>(seen))
        return prefix + QStringLiteral("GetActive false again after ") + seconds_text(settle);
    return std::nullopt;
}

// Makes the request at one path; nothing once it was accepted.
std::optional<CallFailure> request_screensaver_lock(const QDBusConnection& bus, const Screensaver& saver,
                                                    const QString& path, const Deadline& deadline)
{
    const QString service = QLatin1String(saver.service);
    const QVariantList arguments = saver.lock_takes_message ? QVariantList{QString()} : QVariantList{};
    if (saver.lock_answers)
        return call(bus, service, path, service, QStringLiteral("Lock"), arguments, deadline);
    if (auto absent = call(bus, service, path, service, QStringLiteral("GetActive"), {}, deadline))
        return absent;
    auto message = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Lock"));
    message.setArguments(arguments);
    if (!bus.send(message))
        return CallFailure{{}, QStringLiteral("Lock not sent: ") + last_line(bus.lastError().message())};
    return std::nullopt;
}

// After an accepted request at `path`: its GetActive must turn true, and stay so.
std::optional<QString> confirm_screensaver(const QDBusConnection& bus, const QString& service, const QString& path,
                                           Attempt& attempt)
{
    const auto error = await_confirmation(
        [&](const Deadline& confirming) -> std::variant<bool, QString> {
            auto seen = screensaver_active(bus, service, path, confirming);
            if (const auto* cannot_tell = std::get_if<QString>(&seen))
                return QStringLiteral("requested, not confirmed: ") + *cannot_tell;
            return seen;
        },
        QStringLiteral("requested, not confirmed: GetActive still false"), attempt.stop);
    const QString owner = name_owner(bus, service, Deadline(CONFIRMATION_BOUND));
    if (error) {
        if (*error != STOPPED_TEXT)
            attempt.hold(service, owner);
        return error;
    }
    attempt.note_confirmed();
    return stays_locked({service, path, owner}, bus, attempt.stop);
}

std::optional<QString> lock_screensaver(const Screensaver& saver, Attempt& attempt)
{
    const AttemptBus session(QDBusConnection::SessionBus);
    if (session.error())
        return session.error();
    const QDBusConnection& bus = session.connection();
    const QString service = QLatin1String(saver.service);
    if (!attempt.holder_owners.isEmpty()
        && attempt.holder_owners.contains(name_owner(bus, service, Deadline(REQUEST_BOUND))))
        return QStringLiteral("not asked again: its locker has the request already");
    const Deadline deadline(REQUEST_BOUND);
    QStringList failures;
    for (std::size_t index = 0; index < saver.paths.size(); ++index) {
        const QString path = QLatin1String(saver.paths[index]);
        const auto failure = request_screensaver_lock(bus, saver, path, deadline);
        if (!failure)
            return confirm_screensaver(bus, service, path, attempt);
        // Unanswered, the request may still be carried out by a locker that
        // still answers: it is waited for as one that accepted it. One that
        // answers nothing at all is hung, and the chain goes on without it.
        if (failure->unanswered
            && std::holds_alternative<bool>(screensaver_active(bus, service, path, Deadline(ALIVE_BOUND)))) {
            if (auto error = confirm_screensaver(bus, service, path, attempt))
                return failure->text + QStringLiteral(", ") + *error;
            return std::nullopt;
        }
        // Only a peer that is there without this object is worth asking at the
        // next path; each path is named once more than one was asked.
        const bool last = index + 1 == saver.paths.size();
        if (index == 0 && (last || !names_missing_object(failure->name)))
            return failure->text;
        failures << path + QStringLiteral(": ") + failure->text;
    }
    return failures.join(QStringLiteral(", "));
}

// logind's object of the caller's own session: the one this process belongs
// to, or the one the session's environment names. Nothing when it was found.
std::optional<QString> find_own_session(const QDBusConnection& bus, const Deadline& deadline, QString* session_path)
{
    const QString manager_path = QStringLiteral("/org/freedesktop/login1");
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    QDBusMessage reply;
    const auto own_pid = static_cast<uint>(QCoreApplication::applicationPid());
    if (const auto by_pid = call(bus, LOGIND_SERVICE, manager_path, manager, QStringLiteral("GetSessionByPID"),
                                 {own_pid}, deadline, &reply)) {
        const QString failure = QStringLiteral("GetSessionByPID: ") + by_pid->text;
        const QString session_id = qEnvironmentVariable("XDG_SESSION_ID");
        if (session_id.isEmpty())
            return failure + QStringLiteral(", no XDG_SESSION_ID to fall back on");
        if (const auto by_id = call(bus, LOGIND_SERVICE, manager_path, manager, QStringLiteral("GetSession"),
                                    {session_id}, deadline, &reply))
            return failure + QStringLiteral(", GetSession(") + session_id + QStringLiteral("): ") + by_id->text;
    }
    *session_path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (session_path->isEmpty())
        return QStringLiteral("logind answered without a session object");
    return std::nullopt;
}

std::optional<QString> lock_logind_session(Attempt& attempt)
{
    if (auto held = attempt.held_elsewhere(QStringLiteral("not asked")))
        return held;
    const AttemptBus system(QDBusConnection::SystemBus);
    if (system.error())
        return system.error();
    const QDBusConnection& bus = system.connection();
    const Deadline deadline(REQUEST_BOUND);
    QString session_path;
    if (auto error = find_own_session(bus, deadline, &session_path))
        return error;
    const QString lock_of = QStringLiteral("Lock of ") + session_path;
    if (const auto failure = call(bus, LOGIND_SERVICE, session_path, SESSION_INTERFACE, QStringLiteral("Lock"), {},
                                  deadline))
        return lock_of + QStringLiteral(": ") + failure->text;
    // The call only sends a signal; whoever locks on it sets the hint.
    const auto error = await_confirmation(
        [&](const Deadline& confirming) -> std::variant<bool, QString> {
            auto seen = session_locked_hint(bus, session_path, confirming);
            if (const auto* cannot_tell = std::get_if<QString>(&seen))
                return lock_of + QStringLiteral(" requested, not confirmed: ") + *cannot_tell;
            return seen;
        },
        lock_of + QStringLiteral(" requested, not confirmed: LockedHint still false"), attempt.stop);
    if (error)
        return error;
    attempt.note_confirmed();
    if (auto gone = stays_locked({QStringLiteral("logind"), session_path, {}}, bus, attempt.stop))
        return lock_of + QStringLiteral(" ") + *gone;
    return std::nullopt;
}

// Everything that can tell whether the screen is locked: every screensaver on
// the session bus, and the session's LockedHint.
class LockReporters {
public:
    LockReporters()
        : _session(QDBusConnection::SessionBus)
        , _system(QDBusConnection::SystemBus)
    {
    }

    struct Look {
        std::optional<Confirmer> locked_by;
        bool any_answered = false;
    };

    Look look(const Deadline& deadline)
    {
        Look seen;
        if (!_session.error()) {
            for (const Screensaver& saver : screensavers()) {
                for (const char* path : saver.paths) {
                    const QString service = QLatin1String(saver.service);
                    const auto active = screensaver_active(_session.connection(), service, QLatin1String(path),
                                                           deadline);
                    if (const auto* is_active = std::get_if<bool>(&active)) {
                        if (*is_active) {
                            seen.locked_by = Confirmer{service, QLatin1String(path),
                                                       name_owner(_session.connection(), service, deadline)};
                            return seen;
                        }
                        seen.any_answered = true;
                    }
                }
            }
        }
        // Looked up on the first look; empty when there is none.
        if (!_session_path) {
            QString found;
            if (_system.error() || find_own_session(_system.connection(), deadline, &found))
                found.clear();
            _session_path = found;
        }
        if (!_session_path->isEmpty()) {
            const auto hint = session_locked_hint(_system.connection(), *_session_path, deadline);
            if (const auto* locked = std::get_if<bool>(&hint)) {
                if (*locked) {
                    seen.locked_by = Confirmer{QStringLiteral("logind"), *_session_path, {}};
                    return seen;
                }
                seen.any_answered = true;
            }
        }
        if (const auto locked = xscreensaver_locked(remaining(deadline.timer))) {
            if (*locked && !seen.locked_by)
                seen.locked_by = Confirmer{XSCREENSAVER_WAY, {}, {}};
            seen.any_answered = true;
        }
        return seen;
    }

    // Nothing when what reported the lock still does after settle_time().
    std::optional<QString> stays_locked(const Confirmer& confirmer, const StopSignal& stop) const
    {
        return screen_lock::stays_locked(confirmer, confirmer.owner.isEmpty() ? _system.connection()
                                                                               : _session.connection(),
                                         stop);
    }

private:
    AttemptBus _session;
    AttemptBus _system;
    std::optional<QString> _session_path;
};

// What a way that applies only to some desktops did there.
struct Tried {
    std::optional<QString> error; // nothing once it locked
};

// Nothing when xscreensaver does not run on this display.
std::optional<Tried> lock_xscreensaver(Attempt& attempt)
{
    const Deadline deadline(REQUEST_BOUND);
    if (!xscreensaver_locked(deadline.bound))
        return std::nullopt;
    if (auto held = attempt.held_elsewhere(QStringLiteral("not asked")))
        return Tried{held};
    if (auto error = run_bounded_process(XSCREENSAVER_COMMAND, {QStringLiteral("-lock")}, remaining(deadline.timer)))
        return Tried{QStringLiteral("-lock: ") + *error};
    const auto error = await_confirmation(
        [](const Deadline& confirming) -> std::variant<bool, QString> {
            const auto seen = xscreensaver_locked(remaining(confirming.timer));
            if (!seen)
                return QStringLiteral("requested, not confirmed: -time gave no answer");
            return *seen;
        },
        QStringLiteral("requested, not confirmed: -time does not say locked"), attempt.stop);
    if (error) {
        // It may still lock: xdg-screensaver, which would ask it again, is not run.
        if (*error != STOPPED_TEXT)
            attempt.hold(XSCREENSAVER_WAY, {});
        return Tried{error};
    }
    attempt.note_confirmed();
    return Tried{stays_locked({XSCREENSAVER_WAY, {}, {}}, QDBusConnection::sessionBus(), attempt.stop)};
}

bool wayland_session()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

bool sway_desktop()
{
    if (!qEnvironmentVariableIsEmpty("SWAYSOCK"))
        return true;
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return desktops.contains(QLatin1String("sway"), Qt::CaseInsensitive);
}

// Whether any screensaver's name has an owner, asked of the bus itself so
// that no locker is started for the question.
bool any_screensaver_on_bus()
{
    const AttemptBus session(QDBusConnection::SessionBus);
    if (session.error())
        return false;
    const Deadline deadline(CONFIRMATION_BOUND);
    for (const Screensaver& saver : screensavers()) {
        if (!name_owner(session.connection(), QLatin1String(saver.service), deadline).isEmpty())
            return true;
    }
    return false;
}

// Whether a live process of this user's runs the program `name` (its command
// name as the kernel keeps it) on this session's Wayland display; one that has
// ended and waits to be reaped locks nothing, nor does one on another display.
bool own_process_running(const QString& name)
{
    const QDir processes(QStringLiteral("/proc"));
    const auto own_uid = static_cast<uint>(getuid());
    const QByteArray command = "(" + QFile::encodeName(name) + ") ";
    const QByteArray display = "WAYLAND_DISPLAY=" + qgetenv("WAYLAND_DISPLAY");
    for (const QString& entry : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool is_pid = false;
        entry.toUInt(&is_pid);
        if (!is_pid || QFileInfo(processes.filePath(entry)).ownerId() != own_uid)
            continue;
        // "1234 (swaylock) S 1 ...": the name, then the state.
        QFile stat(processes.filePath(entry) + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readLine();
        const qsizetype at = line.indexOf(command);
        if (at < 0 || line.size() <= at + command.size() || line.at(at + command.size()) == 'Z')
            continue;
        QFile environment(processes.filePath(entry) + QStringLiteral("/environ"));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(display))
            return true;
    }
    return false;
}

// sway and the other wlroots compositors have no D-Bus locker: swaylock is
// their locker, and `swaylock -f` forks into the background only once the
// compositor holds the lock, so its exit status 0 is the confirmation. Tried
// on a sway desktop, or on any Wayland desktop where no screensaver is on the
// bus and swaylock is installed; before logind's signal, so that swayidle's
// own swaylock does not start beside ours. Nothing elsewhere.
std::optional<Tried> lock_swaylock(Attempt& attempt)
{
    const QString swaylock = QStringLiteral("swaylock");
    if (!wayland_session())
        return std::nullopt;
    if (!sway_desktop() && (QStandardPaths::findExecutable(swaylock).isEmpty() || any_screensaver_on_bus()))
        return std::nullopt;
    if (auto held = attempt.held_elsewhere(QStringLiteral("not run")))
        return Tried{held};
    auto error = run_bounded_process(swaylock, {QStringLiteral("-f")}, REQUEST_BOUND);
    // A screen locked already (by swayidle's swaylock, say) refuses a second
    // locker; it is locked as long as one of the user's swaylocks runs on it.
    if (error && error->contains(QLatin1String("another lockscreen")) && own_process_running(swaylock))
        error.reset();
    if (error)
        return Tried{error};
    attempt.note_confirmed();
    const auto settle = settle_time();
    if (!pause(attempt.stop, settle))
        return Tried{STOPPED_TEXT};
    if (!own_process_running(swaylock))
        return Tried{QStringLiteral("confirmed, then no swaylock of the user's runs after ") + seconds_text(settle)};
    return Tried{};
}

// Its exit status alone proves nothing: on an unknown desktop it may exit 0
// without locking.
std::optional<QString> lock_xdg_screensaver(Attempt& attempt)
{
    if (auto held = attempt.held_elsewhere(QStringLiteral("not run")))
        return held;
    if (auto error = run_bounded_process(QStringLiteral("xdg-screensaver"), {QStringLiteral("lock")}, REQUEST_BOUND))
        return error;
    LockReporters reporters;
    std::optional<Confirmer> confirmer;
    const auto error = await_confirmation(
        [&](const Deadline& deadline) -> std::variant<bool, QString> {
            const auto seen = reporters.look(deadline);
            if (!seen.any_answered && !seen.locked_by)
                return QStringLiteral("exit 0, not confirmed: no screensaver or session to ask");
            confirmer = seen.locked_by;
            return confirmer.has_value();
        },
        QStringLiteral("exit 0, not confirmed: no screensaver or session locked"), attempt.stop);
    if (error)
        return error;
    attempt.note_confirmed();
    if (auto gone = reporters.stays_locked(*confirmer, attempt.stop))
        return confirmer->name + QStringLiteral(" ") + *gone;
    return std::nullopt;
}

// "0,26 s": the new lines of this file write a Polish decimal comma.
QString seconds_polish(qint64 milliseconds)
{
    return QString::number(static_cast<double>(milliseconds) / 1000.0, 'f', 2).replace(QLatin1Char('.'),
                                                                                      QLatin1Char(','))
        + QStringLiteral(" s");
}

QString confirmation_line(const QString& way, qint64 after_ms)
{
    return QStringLiteral("[System] Blokada potwierdzona przez %1 (%2)").arg(way, seconds_polish(after_ms));
}

// A screen that something reports locked already, and still does a moment
// later, gets no new request.
std::optional<QString> locked_already(Attempt& attempt)
{
    LockReporters reporters;
    const auto seen = reporters.look(Deadline(ALREADY_LOCKED_BOUND));
    if (!seen.locked_by)
        return std::nullopt;
    attempt.note_confirmed();
    if (reporters.stays_locked(*seen.locked_by, attempt.stop))
        return std::nullopt;
    return QStringLiteral("[System] Blokada potwierdzona przez %1 (%2): ekran był już zablokowany")
        .arg(seen.locked_by->name, seconds_polish(attempt.confirmed_after_ms));
}

} // namespace

std::chrono::milliseconds settle_time()
{
    return std::chrono::milliseconds(settle_ms.load());
}

void set_settle_time(std::chrono::milliseconds length)
{
    settle_ms.store(length.count());
}

Outcome request(const StopSignal& stop)
{
    Attempt attempt(stop);
    if (auto line = locked_already(attempt))
        return {std::nullopt, *line};
    if (stop.stop_requested())
        return {STOPPED_TEXT, {}};
    QStringList failures;
    for (const Screensaver& saver : screensavers()) {
        const auto error = lock_screensaver(saver, attempt);
        if (!error)
            return {std::nullopt, confirmation_line(QLatin1String(saver.service), attempt.confirmed_after_ms)};
        if (*error == STOPPED_TEXT || stop.stop_requested())
            return {STOPPED_TEXT, {}};
        failures << QLatin1String(saver.service) + QStringLiteral(": ") + *error;
    }
    struct DesktopWay {
        const char* name;
        std::optional<Tried> (*lock)(Attempt&);
    };
    // Lockers without a D-Bus name, each asked only where it runs, and so named
    // in a failure only there; before xdg-screensaver, which would reach them
    // more slowly if at all, and before logind's signal.
    static constexpr DesktopWay desktop_ways[] = {
        {"xscreensaver", lock_xscreensaver},
        {"swaylock", lock_swaylock},
    };
    for (const DesktopWay& way : desktop_ways) {
        const auto tried = way.lock(attempt);
        if (!tried)
            continue;
        if (!tried->error)
            return {std::nullopt, confirmation_line(QLatin1String(way.name), attempt.confirmed_after_ms)};
        if (*tried->error == STOPPED_TEXT || stop.stop_requested())
            return {STOPPED_TEXT, {}};
        failures << QLatin1String(way.name) + QStringLiteral(": ") + *tried->error;
    }
    struct Way {
        const char* name;
        std::optional<QString> (*lock)(Attempt&);
    };
    // xdg-screensaver may run a locker that has no D-Bus name (xflock4, for
    // one); logind comes last, its Lock being a signal that
    // only some desktops hear.
    static constexpr Way last_ways[] = {
        {"xdg-screensaver", lock_xdg_screensaver},
        {"logind", lock_logind_session},
    };
    for (const Way& way : last_ways) {
        const auto error = way.lock(attempt);
        if (!error)
            return {std::nullopt, confirmation_line(QLatin1String(way.name), attempt.confirmed_after_ms)};
        if (*error == STOPPED_TEXT || stop.stop_requested())
            return {STOPPED_TEXT, {}};
        failures << QLatin1String(way.name) + QStringLiteral(": ") + *error;
    }
    return {failures.join(QStringLiteral("; ")), {}};
}

QString success_line()
{
    return QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).");
}

QString failure_line(const QString& error)
{
    return QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ") + error;
}

} // namespace korvane::screen_lock
