#include "system_controller/system_controller.h"

#include "common/log.h"
#include "system_controller/screen_lock.h"

#include <exception>

namespace korvane {

namespace {

// Used where a failure is already being handled: a log line must not turn it into a throw.
void log_line_quietly(const QString& line)
{
    try {
        log_line(line);
    } catch (...) {
    }
}

} // namespace

void lock_system()
{
    try {
        const std::optional<QString> error = screen_lock::request();
        log_line(error ? screen_lock::failure_line(*error) : screen_lock::success_line());
    } catch (const std::exception& exception) {
        log_line_quietly(screen_lock::failure_line(QString::fromLocal8Bit(exception.what())));
    } catch (...) {
        log_line_quietly(screen_lock::failure_line(QStringLiteral("unknown exception")));
    }
}

} // namespace korvane
