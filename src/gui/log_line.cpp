/*
 * Encodes log text as UTF-8, whatever the locale.
 */
#include "gui/log_line.h"

#include <cstdio>

namespace korvane::gui {

void log_line(const QString& line)
{
    const QByteArray utf8 = line.toUtf8();
    // Written by length, so an embedded null does not end it early.
    std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace korvane::gui
