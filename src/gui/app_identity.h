#pragma once

namespace korvane::gui {

// Gives the process its own taskbar identity, "Korvane.proximity.app", so
// Windows groups the windows under the program rather than its host. Call it
// before any window exists. Failures are ignored: the identity is cosmetic.
void set_app_identity();

} // namespace korvane::gui
