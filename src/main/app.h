#pragma once

namespace korvane {

// The program's entry point: wires the pieces together and runs the GUI
// toolkit's main loop until the main window is destroyed.
int main(int argc, char** argv);

} // namespace korvane
