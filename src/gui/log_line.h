#pragma once

#include <QString>

namespace korvane::gui {

// Writes one plain log line to standard output and flushes it, so the line
// is there even if the process dies right after.
void log_line(const QString& line);

} // namespace korvane::gui
