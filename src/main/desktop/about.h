#pragma once

#include "gui/about_dialog.h"

namespace korvane {

// What the About window tells of this run: the version --version prints, the
// settings folder and the log file in use, the installed licence.
gui::AboutInfo current_about_info();

} // namespace korvane
