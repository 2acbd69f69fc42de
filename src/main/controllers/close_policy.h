#pragma once

namespace korvane {

// Chooses what the main window's close button does. With a tray it hides the
// window there; without one nothing could show a hidden window again or end
// the program, so it minimizes the window while protection is on and ends the
// program while it is off.
void choose_close_policy(bool tray_available);

} // namespace korvane
