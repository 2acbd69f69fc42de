#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// What the command line asks for. Read before any window or tray is made, so
// --help, --version and a wrong option work without a display.
struct CommandLine {
    enum class Action { run, show_help, show_version, fail };
    Action action = Action::run;
    // Absolute; empty: the working directory, as without options.
    QString settings_folder;
    // Start protection with the saved settings once start-up is done.
    bool protect = false;
    // The help or version text for standard output, or the error and the usage
    // for standard error.
    QString text;
};

// The name and version the program gives Qt: the per-user settings folder, the
// window class and --version follow from them. Call before parsing.
void set_application_names();

QStringList arguments_of(int argc, char** argv);

// `arguments` as argv gives them, the program's own name first. Qt's own
// messages (a wrong option, the usage line, the headings) come in Polish when
// Qt's translations are installed.
CommandLine parse_command_line(const QStringList& arguments);

// The program's command line, parsed with Qt's translations installed. Call
// before the application object exists: the one it needs for the translations
// goes before this returns.
CommandLine read_command_line(int argc, char** argv);

// The exit status of a start that ends without a window: 0 for help and
// version, 2 for a wrong command line.
int exit_status(const CommandLine& command_line);

// Writes the command line's text where it belongs (standard error for a wrong
// command line) and returns its exit status.
int finish_without_window(const CommandLine& command_line);

} // namespace korvane
