#pragma once

namespace korvane {

// Ends the program, whichever way out was taken: the tray's "Wyjdź", the
// close button while no tray can show the window again, the exit signals.
// The tray icon goes, protection stops, the loop is asked to stop and the
// window's destruction is queued; start_window() has the GUI main loop end
// with the window, and main() then joins the loop thread. GUI thread only.
void request_exit();

} // namespace korvane
