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

std::optional<QString> lock_system()
{
    std::optional<QString> error;
    try {
        error = screen_lock::request();
    } catch (const std::exception& exception) {
        error = QString::fromLocal8Bit(exception.what());
    } catch (...) {
        error = QStringLiteral("unknown exception");
    }
    log_line_quietly(error ? screen_lock::failure_line(*error) : screen_lock::success_line());
    return error;
}

} // namespace korvane
