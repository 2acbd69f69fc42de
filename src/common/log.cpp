#include "common/log.h"

#include <cstdio>
#include <mutex>

namespace korvane {

namespace {

std::mutex log_mutex;
LogSink log_sink;

// Embeddings, overrides and isolates reorder what a terminal shows after them,
// so a device name could make a line read differently from what it holds.
bool is_bidirectional_control(char16_t unit)
{
    return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

} // namespace

QString escape_control_characters(const QString& line)
{
    QString escaped;
    escaped.reserve(line.size());
    for (const QChar character : line) {
        const char16_t unit = character.unicode();
        if (unit == u'\n')
            escaped += QLatin1String("\\n");
        else if (unit == u'\r')
            escaped += QLatin1String("\\r");
        else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            escaped += QStringLiteral("\\x%1").arg(unit, 2, 16, QLatin1Char('0'));
        else if (is_bidirectional_control(unit))
            escaped += QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0'));
        else
            escaped += character;
    }
    return escaped;
}

void log_line(const QString& raw_line)
{
    // Device names and error texts come from outside; a line break in one must
    // not forge a log line of its own.
    const QString line = escape_control_characters(raw_line);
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
