#pragma once

#include <QString>

#include <functional>

namespace korvane {

// What ends the program from outside: on POSIX systems SIGTERM (the session
// ends at logout), SIGINT (Ctrl-C) and SIGHUP (its terminal went away); on
// Windows the console's Ctrl-C, Ctrl-Break and close. Each is turned into a
// call of `on_exit_requested` with the event's name, on the GUI thread from its
// event loop; the handler itself only hands the event over. A signal that
// the program was started with ignored (nohup) stays ignored. Call once, on the
// GUI thread, once the application object exists. False, with a log line,
// when the handlers could not be installed: the events then end the program
// as the system does by default.
bool watch_exit_signals(std::function<void(const QString& name)> on_exit_requested);

} // namespace korvane
