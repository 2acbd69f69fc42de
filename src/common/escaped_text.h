#pragma once

#include <QString>

namespace korvane {

// Text from outside (device names, error texts) written as escapes where a
// character would act instead of showing: control characters (\n, \r, \x1b)
// and bidirectional controls (\u202e), which reorder what follows them. For
// one log line.
QString escape_control_characters(const QString& line);

// The same for text drawn on the screen, which Qt's text layout also breaks
// at a line or paragraph separator (\u2028, \u2029).
QString escape_for_display(const QString& text);

} // namespace korvane
