#pragma once

#include "main/runtime/gui_queue.h"
#include "main/runtime/shared_slot.h"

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
// To the widgets: from the loop and lock threads, and from the tray's
// actions on the GUI thread, which wait their turn behind those.
extern GuiQueue gui_queue;

} // namespace korvane
