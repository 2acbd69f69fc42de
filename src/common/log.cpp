#include "common/log.h"

#include <cstdio>
#include <mutex>

namespace korvane {

namespace {

std::mutex log_mutex;
LogSink log_sink;

} // namespace

void log_line(const QString& line)
{
    std::lock_guard lock(log_mutex);
    if (log_sink) {
        log_sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_log_sink(LogSink sink)
{
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

} // namespace korvane
