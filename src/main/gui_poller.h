#pragma once

namespace korvane {

// Drains gui_queue on the GUI thread. Then it sleeps until a message is put,
// and drains again within 100 ms of that put, never sooner than 100 ms after
// this drain; a failed action sets it again 100 ms later. Once the window has
// been destroyed it neither sleeps nor wakes.
void process_gui_queue();
// Arms the poller's first run 100 ms from now.
void start_gui_polling();
// True while the poller runs: a poll is due, or the next put makes one due.
bool gui_polling_scheduled();

} // namespace korvane
