#pragma once

#include "gui/proximity_gui.h"

#include <QString>

namespace korvane {

// The window's on_problem_began: a problem that begins while the window is
// not shown reaches the user as a desktop notification, since nothing else
// would tell them that protection is compromised.
void notify_problem_if_hidden(gui::Problem problem, const QString& text);

} // namespace korvane
