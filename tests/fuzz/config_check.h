#pragma once

#include "main/desktop/config_file.h"

#include <QString>
#include <QStringList>

namespace korvane::gui {
class ProximityGUI;
}

namespace korvane::testing {

struct ReadCheck {
    SettingsRead read;
    // What the reader got wrong; empty when all is well.
    QStringList faults;
};

// Reads the settings file at `path` with load_config and checks what came
// back: every value within its range, an address in radio_text's form, and
// no log line but the reader's one error line, after which nothing of the
// file is kept unless the line was about the address alone. Log lines go to
// standard output again afterwards.
ReadCheck read_and_check(const QString& path);

// Shows `settings` on `window` with apply_settings and returns what the
// window got wrong: a widget value other than the one the settings ask for
// (an empty target leaves the device field as it was), a name not drawn as
// the window draws outside text, or a label that disagrees with its slider.
// Empty when all is well.
QStringList show_and_check(gui::ProximityGUI& window, const Settings& settings);

} // namespace korvane::testing
