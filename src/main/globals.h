#pragma once

#include "main/gui_queue.h"
#include "main/shared_slot.h"

#include <atomic>

namespace korvane {

namespace gui {
class ProximityGUI;
}
class ProximityScanner;

// The main window once created; cleared when it is destroyed.
extern std::atomic<gui::ProximityGUI*> app_gui;
// The current protection scanner; empty while protection is off.
extern SharedSlot<ProximityScanner> scanner;
// From the loop and tray threads to the widgets.
extern GuiQueue gui_queue;

} // namespace korvane
