#include "system_controller/bounded_process.h"
#include "system_controller/screen_lock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

// Linux has no single screen lock. `xdg-screensaver lock` alone fails, or exits 0
// without locking, on GNOME, on Wayland sessions and on several other desktops,
// and logind's Session.Lock only sends a signal that nothing may hear. So the
// desktops' own D-Bus lockers are asked first, then xdg-screensaver, then
// logind, and a way counts only once the desktop confirms the lock: the
// screensaver's GetActive, or the session's LockedHint, turns true. Each way
// gets its own time bounds: a hung peer must not hold the caller's event loop
// for long.
namespace korvane::screen_lock {

namespace {

using namespace std::chrono_literals;

// For the calls that make one way's request, or for the xdg-screensaver run.
constexpr std::chrono::milliseconds request_bound = 3000ms;
// From an accepted request until the desktop must say it is locked.
constexpr std::chrono::milliseconds confirmation_bound = 2000ms;
constexpr std::chrono::milliseconds confirmation_poll_interval = 50ms;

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

struct CallFailure {
    QString name; // the D-Bus error name, empty when no call was made
    QString text;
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
            return CallFailure{name, no_answer_text(deadline)};
        const QString text = last_line(answer.errorMessage());
        return CallFailure{name, text.isEmpty() ? name : text};
    }
    if (answer.type() != QDBusMessage::ReplyMessage)
        return CallFailure{{}, QStringLiteral("no reply")};
    if (reply)
        *reply = answer;
    return std::nullopt;
}

std::optional<QString> unreachable(const QDBusConnection& bus, const QString& which)
{
    if (bus.isConnected())
        return std::nullopt;
    return which + QStringLiteral(" bus unavailable (") + last_line(bus.lastError().message()) + QLatin1Char(')');
}

bool names_missing_object(const QString& error_name)
{
    return error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
        || error_name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface");
}

// One look at whether the screen is locked: yes or no, or why it cannot tell.
using LockProbe = std::function<std::variant<bool, QString>(const Deadline&)>;

// Looks through `probe` until it sees the lock or the confirmation bound has
// passed. Returns nothing once the lock was seen, otherwise why not.
std::optional<QString> await_confirmation(const LockProbe& probe, const QString& still_unlocked)
{
    const Deadline deadline(confirmation_bound);
    for (;;) {
        const auto seen = probe(deadline);
        if (const auto* cannot_tell = std::get_if<QString>(&seen))
            return *cannot_tell;
        if (std::get<bool>(seen))
            return std::nullopt;
        // The next look keeps at least one interval of the bound for its answer.
        if (deadline.timer.remainingTimeAsDuration() <= 2 * confirmation_poll_interval)
            return still_unlocked + QStringLiteral(" after ") + seconds_text(confirmation_bound);
        QThread::msleep(static_cast<unsigned long>(confirmation_poll_interval.count()));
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

std::optional<QString> lock_screensaver(const Screensaver& saver)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (auto error = unreachable(bus, QStringLiteral("session")))
        return error;
    const QString service = QLatin1String(saver.service);
    const Deadline deadline(request_bound);
    QStringList failures;
    for (std::size_t index = 0; index < saver.paths.size(); ++index) {
        const QString path = QLatin1String(saver.paths[index]);
        const auto failure = request_screensaver_lock(bus, saver, path, deadline);
        if (!failure) {
            return await_confirmation(
                [&](const Deadline& confirming) -> std::variant<bool, QString> {
                    auto seen = screensaver_active(bus, service, path, confirming);
                    if (const auto* cannot_tell = std::get_if<QString>(&seen))
                        return QStringLiteral("requested, not confirmed: ") + *cannot_tell;
                    return seen;
                },
                QStringLiteral("requested, not confirmed: GetActive still false"));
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

const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString session_interface = QStringLiteral("org.freedesktop.login1.Session");

// logind's object of the caller's own session: the one this process belongs
// to, or the one the session's environment names. Nothing when it was found.
std::optional<QString> find_own_session(const QDBusConnection& bus, const Deadline& deadline, QString* session_path)
{
    const QString manager_path = QStringLiteral("/org/freedesktop/login1");
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    QDBusMessage reply;
    const auto own_pid = static_cast<uint>(QCoreApplication::applicationPid());
    if (const auto by_pid = call(bus, logind_service, manager_path, manager, QStringLiteral("GetSessionByPID"),
                                 {own_pid}, deadline, &reply)) {
        const QString failure = QStringLiteral("GetSessionByPID: ") + by_pid->text;
        const QString session_id = qEnvironmentVariable("XDG_SESSION_ID");
        if (session_id.isEmpty())
            return failure + QStringLiteral(", no XDG_SESSION_ID to fall back on");
        if (const auto by_id = call(bus, logind_service, manager_path, manager, QStringLiteral("GetSession"),
                                    {session_id}, deadline, &reply))
            return failure + QStringLiteral(", GetSession(") + session_id + QStringLiteral("): ") + by_id->text;
    }
    *session_path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (session_path->isEmpty())
        return QStringLiteral("logind answered without a session object");
    return std::nullopt;
}

// The session's LockedHint, which the desktop's locker keeps up to date.
std::variant<bool, QString> session_locked_hint(const QDBusConnection& bus, const QString& session_path,
                                                const Deadline& deadline)
{
    QDBusMessage reply;
    if (const auto failure = call(bus, logind_service, session_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("Get"), {session_interface, QStringLiteral("LockedHint")},
                                  deadline, &reply))
        return QStringLiteral("LockedHint: ") + failure->text;
    return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

std::optional<QString> lock_logind_session()
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (auto error = unreachable(bus, QStringLiteral("system")))
        return error;
    const Deadline deadline(request_bound);
    QString session_path;
    if (auto error = find_own_session(bus, deadline, &session_path))
        return error;
    const QString lock_of = QStringLiteral("Lock of ") + session_path;
    if (const auto failure = call(bus, logind_service, session_path, session_interface, QStringLiteral("Lock"), {},
                                  deadline))
        return lock_of + QStringLiteral(": ") + failure->text;
    // The call only sends a signal; whoever locks on it sets the hint.
    return await_confirmation(
        [&](const Deadline& confirming) -> std::variant<bool, QString> {
            auto seen = session_locked_hint(bus, session_path, confirming);
            if (const auto* cannot_tell = std::get_if<QString>(&seen))
                return lock_of + QStringLiteral(" requested, not confirmed: ") + *cannot_tell;
            return seen;
        },
        lock_of + QStringLiteral(" requested, not confirmed: LockedHint still false"));
}

// Whatever can tell whether the screen is locked: every screensaver on the
// session bus, and the session's LockedHint.
LockProbe any_lock_reporter()
{
    const QDBusConnection session_bus = QDBusConnection::sessionBus();
    const QDBusConnection system_bus = QDBusConnection::systemBus();
    // Looked up on the first look, within the confirmation's bound; empty when there is none.
    auto session_path = std::make_shared<std::optional<QString>>();
    return [session_bus, system_bus, session_path](const Deadline& deadline) -> std::variant<bool, QString> {
        bool any_answered = false;
        if (session_bus.isConnected()) {
            for (const Screensaver& saver : screensavers()) {
                for (const char* path : saver.paths) {
                    const auto seen = screensaver_active(session_bus, QLatin1String(saver.service),
                                                         QLatin1String(path), deadline);
                    if (const auto* active = std::get_if<bool>(&seen)) {
                        if (*active)
                            return true;
                        any_answered = true;
                    }
                }
            }
        }
        if (!*session_path) {
            QString found;
            if (!system_bus.isConnected() || find_own_session(system_bus, deadline, &found))
                found.clear();
            *session_path = found;
        }
        if (!(*session_path)->isEmpty()) {
            const auto seen = session_locked_hint(system_bus, **session_path, deadline);
            if (const auto* locked = std::get_if<bool>(&seen)) {
                if (*locked)
                    return true;
                any_answered = true;
            }
        }
        if (!any_answered)
            return QStringLiteral("exit 0, not confirmed: no screensaver or session to ask");
        return false;
    };
}

// Its exit status alone proves nothing: on an unknown desktop it may exit 0
// without locking.
std::optional<QString> lock_xdg_screensaver()
{
    if (auto error = run_bounded_process(QStringLiteral("xdg-screensaver"), {QStringLiteral("lock")}, request_bound))
        return error;
    return await_confirmation(any_lock_reporter(),
                              QStringLiteral("exit 0, not confirmed: no screensaver or session locked"));
}

} // namespace

std::optional<QString> request()
{
    QStringList failures;
    for (const Screensaver& saver : screensavers()) {
        const auto error = lock_screensaver(saver);
        if (!error)
            return std::nullopt;
        failures << QLatin1String(saver.service) + QStringLiteral(": ") + *error;
    }
    struct Way {
        const char* name;
        std::optional<QString> (*lock)();
    };
    // xdg-screensaver may run a locker that has no D-Bus name (xflock4,
    // xscreensaver-command); logind comes last, its Lock being a signal that
    // only some desktops hear.
    static constexpr Way last_ways[] = {
        {"xdg-screensaver", lock_xdg_screensaver},
        {"logind", lock_logind_session},
    };
    for (const Way& way : last_ways) {
        const auto error = way.lock();
        if (!error)
            return std::nullopt;
        failures << QLatin1String(way.name) + QStringLiteral(": ") + *error;
    }
    return failures.join(QStringLiteral("; "));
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
