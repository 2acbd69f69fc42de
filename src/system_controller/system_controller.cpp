#include "system_controller/system_controller.h"

#include "common/log.h"
#include "system_controller/screen_lock.h"

#include <exception>

namespace korvane {

namespace {

// The outcome is known by now: a log line must not turn it into a throw.
void log_line_quietly(const QString& line)
{
    try {
        log_line(line);
    } catch (...) {
    }
}

} // namespace

std::optional<QString> lock_system(const StopSignal& stop)
{
    screen_lock::Outcome outcome;
    try {
        outcome = screen_lock::request(stop);
    } catch (const std::exception& exception) {
        outcome = {QString::fromLocal8Bit(exception.what()), {}};
    } catch (...) {
        outcome = {QStringLiteral("unknown exception"), {}};
    }
    if (outcome.error) {
        log_line_quietly(screen_lock::failure_line(*outcome.error));
        return outcome.error;
    }
    log_line_quietly(screen_lock::success_line());
    if (!outcome.confirmation.isEmpty())
        log_line_quietly(outcome.confirmation);
    return std::nullopt;
}

} // namespace korvane
