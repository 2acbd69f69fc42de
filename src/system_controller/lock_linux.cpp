#include "system_controller/bounded_process.h"
#include "system_controller/screen_lock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>

// Linux has no single screen lock. `xdg-screensaver lock` alone fails, or exits 0
// without locking, on GNOME, on Wayland sessions and on several other desktops,
// so the desktops' own D-Bus lockers are asked first and the first that accepts
// wins. Each way gets its own time bound: a hung peer must not hold the caller's
// event loop for long.
namespace korvane::screen_lock {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds attempt_bound = 3000ms;

QString no_answer_text()
{
    return QStringLiteral("no answer within %1 s").arg(attempt_bound.count() / 1000);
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
                                const QVariantList& arguments, const QDeadlineTimer& deadline,
                                QDBusMessage* reply = nullptr)
{
    if (deadline.hasExpired())
        return CallFailure{{}, no_answer_text()};
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // At least 1 ms: a zero or negative timeout would mean the bus default of 25 s.
    const int timeout_ms = std::max(1, static_cast<int>(deadline.remainingTime()));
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
            return CallFailure{name, no_answer_text()};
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

// The freedesktop locker, exported at its own path by most desktops and at
// /ScreenSaver by KDE.
std::optional<QString> lock_freedesktop_screensaver()
{
    const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (auto error = unreachable(bus, QStringLiteral("session")))
        return error;
    const QDeadlineTimer deadline(attempt_bound);
    const QString own_path = QStringLiteral("/org/freedesktop/ScreenSaver");
    const auto at_own_path = call(bus, service, own_path, service, QStringLiteral("Lock"), {}, deadline);
    if (!at_own_path)
        return std::nullopt;
    // Only a peer that is there without this object is worth asking at the other path.
    if (!names_missing_object(at_own_path->name))
        return at_own_path->text;
    const QString kde_path = QStringLiteral("/ScreenSaver");
    const auto at_kde_path = call(bus, service, kde_path, service, QStringLiteral("Lock"), {}, deadline);
    if (!at_kde_path)
        return std::nullopt;
    return own_path + QStringLiteral(": ") + at_own_path->text + QStringLiteral(", ") + kde_path
        + QStringLiteral(": ") + at_kde_path->text;
}

std::optional<QString> lock_gnome_screensaver()
{
    const QString service = QStringLiteral("org.gnome.ScreenSaver");
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (auto error = unreachable(bus, QStringLiteral("session")))
        return error;
    const auto failure = call(bus, service, QStringLiteral("/org/gnome/ScreenSaver"), service,
                              QStringLiteral("Lock"), {}, QDeadlineTimer(attempt_bound));
    if (failure)
        return failure->text;
    return std::nullopt;
}

// logind locks the caller's own session: the one this process belongs to, or
// the one the session's environment names.
std::optional<QString> lock_logind_session()
{
    const QString service = QStringLiteral("org.freedesktop.login1");
    const QString manager_path = QStringLiteral("/org/freedesktop/login1");
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (auto error = unreachable(bus, QStringLiteral("system")))
        return error;
    const QDeadlineTimer deadline(attempt_bound);

    QDBusMessage reply;
    const auto own_pid = static_cast<uint>(QCoreApplication::applicationPid());
    if (const auto by_pid = call(bus, service, manager_path, manager, QStringLiteral("GetSessionByPID"),
                                 {own_pid}, deadline, &reply)) {
        const QString failure = QStringLiteral("GetSessionByPID: ") + by_pid->text;
        const QString session_id = qEnvironmentVariable("XDG_SESSION_ID");
        if (session_id.isEmpty())
            return failure + QStringLiteral(", no XDG_SESSION_ID to fall back on");
        if (const auto by_id = call(bus, service, manager_path, manager, QStringLiteral("GetSession"),
                                    {session_id}, deadline, &reply))
            return failure + QStringLiteral(", GetSession(") + session_id + QStringLiteral("): ") + by_id->text;
    }
    const QString session_path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (session_path.isEmpty())
        return QStringLiteral("logind answered without a session object");
    if (const auto failure = call(bus, service, session_path, QStringLiteral("org.freedesktop.login1.Session"),
                                  QStringLiteral("Lock"), {}, deadline))
        return QStringLiteral("Lock of ") + session_path + QStringLiteral(": ") + failure->text;
    return std::nullopt;
}

std::optional<QString> lock_xdg_screensaver()
{
    return run_bounded_process(QStringLiteral("xdg-screensaver"), {QStringLiteral("lock")}, attempt_bound);
}

} // namespace

std::optional<QString> request()
{
    struct Way {
        const char* name;
        std::optional<QString> (*lock)();
    };
    static constexpr Way ways[] = {
        {"org.freedesktop.ScreenSaver", lock_freedesktop_screensaver},
        {"org.gnome.ScreenSaver", lock_gnome_screensaver},
        {"logind", lock_logind_session},
        {"xdg-screensaver", lock_xdg_screensaver},
    };
    QStringList failures;
    for (const Way& way : ways) {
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
