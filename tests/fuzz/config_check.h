#pragma once

#include <QString>
#include <QStringList>

namespace korvane::gui {
class ProximityGUI;
}

namespace korvane::testing {

// Reads the settings file at `path` with load_config, applies the record to
// `window` with apply_settings and returns what the window got wrong: a
// widget value outside its range, a label that disagrees with its slider, or
// a value other than the one the record asks for (a key that is missing or of
// the wrong type must leave its widget as it was), or a log line other than
// the reader's one error line. Empty when all is well. Log lines go to
// standard output again afterwards.
QStringList apply_and_check(gui::ProximityGUI& window, const QString& path);

} // namespace korvane::testing
