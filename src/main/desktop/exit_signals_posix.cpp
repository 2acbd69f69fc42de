#include "main/desktop/exit_signals.h"

#include "common/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace korvane {

namespace {

constexpr std::array<std::pair<int, const char*>, 3> EXIT_SIGNALS{{
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGHUP"},
}};

// The self-pipe: the handler writes the signal's number as one byte, the GUI
// thread reads it. Set before any handler is installed.
int pipe_read_end = -1;
int pipe_write_end = -1;

// Runs on whichever thread the signal interrupts: only async-signal-safe calls.
// The pipe does not block, so a burst that fills it loses only repeats.
void on_exit_signal(int number)
{
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(pipe_write_end, &byte, 1);
    errno = saved_errno;
}

bool make_non_blocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0
           && ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

QString signal_name(unsigned char number)
{
    for (const auto& [exit_signal, name] : EXIT_SIGNALS) {
        if (exit_signal == number)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("signal %1").arg(number);
}

void report_failure(const char* step)
{
    log_line(QStringLiteral("[Core] Nie można obsłużyć sygnałów zakończenia (%1): %2")
                 .arg(QString::fromLatin1(step), qt_error_string(errno)));
}

} // namespace

bool watch_exit_signals(std::function<void(const QString& name)> on_exit_requested)
{
    if (pipe_read_end >= 0)
        return true;
    int ends[2];
    if (::pipe(ends) != 0) {
        report_failure("pipe");
        return false;
    }
    if (!make_non_blocking(ends[0]) || !make_non_blocking(ends[1])) {
        report_failure("fcntl");
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    pipe_read_end = ends[0];
    pipe_write_end = ends[1];

    auto* notifier = new QSocketNotifier(pipe_read_end, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [on_exit_requested = std::move(on_exit_requested)] {
                         unsigned char numbers[64];
                         const ssize_t count = ::read(pipe_read_end, numbers, sizeof numbers);
                         for (ssize_t i = 0; i < count; ++i)
                             on_exit_requested(signal_name(numbers[i]));
                     });

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    for (const auto& [exit_signal, name] : EXIT_SIGNALS) {
        // A signal ignored by whoever started the program (nohup, a shell's
        // background job) stays ignored.
        struct sigaction inherited;
        if (::sigaction(exit_signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(exit_signal, &action, nullptr) != 0) {
            report_failure(name);
            return false;
        }
    }
    return true;
}

} // namespace korvane
