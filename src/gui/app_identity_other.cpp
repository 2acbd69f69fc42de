#include "gui/app_identity.h"

namespace korvane::gui {

// Only Windows groups taskbar entries by an explicit application identity.
void set_app_identity() {}

} // namespace korvane::gui
