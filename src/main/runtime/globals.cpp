/*
 * Defines the program-wide window pointer, scanner slot and GUI message queue.
 */
#include "main/runtime/globals.h"

namespace korvane {

std::atomic<gui::ProximityGUI*> app_gui{nullptr};
SharedSlot<ProximityScanner> scanner;
GuiQueue gui_queue;

} // namespace korvane
