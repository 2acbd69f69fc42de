/*
 * Runs a program to its end while blocking the caller, and turns each failure into a short reason.
 * Starting and running share one deadline. Failures are tested in order: start, time-out, crash,
 * exit status; `output` is filled only after all have passed and otherwise stays untouched.
 */
#include "system_controller/bounded_process.h"

#include <QDeadlineTimer>
#include <QProcess>

namespace korvane {

namespace {

// Comes on top of the caller's bound: with 3000 ms, a killed program can hold the caller for about
// 4000.
constexpr int REAP_TIMEOUT_MS = 1000;

// Folds line breaks into spaces so the reason stays on one line, as in "exit status 1 (no
// display)".
QString with_error_output(QString reason, QProcess& process)
{
    const QString output = QString::fromLocal8Bit(process.readAllStandardError()).simplified();
    if (!output.isEmpty())
        reason += QStringLiteral(" (") + output + QLatin1Char(')');
    return reason;
}

} // namespace

std::optional<QString> run_bounded_process(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds bound)
{
    return run_bounded_process(program, arguments, bound, nullptr);
}

std::optional<QString> run_bounded_process(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds bound, QString* output)
{
    QProcess process;
    // Unread, its standard output would mix into our log; it never reads input.
    if (!output)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    const QDeadlineTimer deadline(bound);
    process.start(program, arguments);
    if (!process.waitForStarted(static_cast<int>(deadline.remainingTime())))
        return QStringLiteral("could not be started (%1)").arg(process.errorString());
    if (!process.waitForFinished(static_cast<int>(deadline.remainingTime()))) {
        process.kill();
        // Collects the killed process before its error output is read and `process` is destroyed.
        process.waitForFinished(REAP_TIMEOUT_MS);
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(bound).count();
        return with_error_output(QStringLiteral("no answer within %1 s, stopped").arg(seconds), process);
    }
    // Tested before the exit code, which means nothing after a crash.
    if (process.exitStatus() == QProcess::CrashExit)
        return with_error_output(QStringLiteral("crashed"), process);
    if (process.exitCode() != 0)
        return with_error_output(QStringLiteral("exit status %1").arg(process.exitCode()), process);
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return std::nullopt;
}

} // namespace korvane
