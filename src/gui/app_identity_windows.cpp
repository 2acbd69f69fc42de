/*
 * Hands Windows one fixed application ID and ignores the result.
 */
#include "gui/app_identity.h"

#include <windows.h>
#include <shobjidl.h>

namespace korvane::gui {

void set_app_identity()
{
    SetCurrentProcessExplicitAppUserModelID(L"Korvane.proximity.app");
}

} // namespace korvane::gui
