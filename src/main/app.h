#pragma once

namespace korvane {

namespace gui {
class ProximityGUI;
}

// The start-up from the main window on, up to the GUI main loop: the window
// shown with the saved settings, the tray set up, the start line written and,
// with `protect`, protection asked for once the loop runs. The shown window.
gui::ProximityGUI* start_window(bool protect);

// The program's entry point: wires the pieces together and runs the GUI
// toolkit's main loop until the main window is destroyed.
int main(int argc, char** argv);

} // namespace korvane
