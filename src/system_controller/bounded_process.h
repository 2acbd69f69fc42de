#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace korvane {

// Runs `program` with a fixed argument list, no shell, and waits for it at most
// `bound`; a program still running then is killed. Returns nothing when it
// exited with status 0, otherwise why not ("exit status 1", "crashed", ...),
// with what it wrote to its error output.
std::optional<QString> run_bounded_process(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds bound);

// The same, with what the program wrote to its standard output in `output`
// (for the commands whose answer is printed, such as xscreensaver-command -time).
std::optional<QString> run_bounded_process(const QString& program, const QStringList& arguments,
                                           std::chrono::milliseconds bound, QString* output);

} // namespace korvane
