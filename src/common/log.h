#pragma once

#include <QString>

#include <functional>

namespace korvane {

// Writes one plain log line to standard output and flushes it. Safe from any
// thread. Control characters in it are written as escapes (\n, \r, \x1b), so
// the line stays one line, and so are bidirectional controls (\u202e), so it
// reads in the order it is written.
void log_line(const QString& line);

QString escape_control_characters(const QString& line);

// Where log lines go instead of standard output; an empty sink restores it.
// Used by tests to read what was logged.
using LogSink = std::function<void(const QString& line)>;
void set_log_sink(LogSink sink);

} // namespace korvane
