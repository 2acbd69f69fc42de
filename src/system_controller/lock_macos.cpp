#include "system_controller/bounded_process.h"
#include "system_controller/screen_lock.h"

#include <chrono>
#include <utility>

namespace korvane::screen_lock {

namespace {

// Long enough for the first run, which waits while the system asks the user to
// let this program control System Events.
constexpr std::chrono::milliseconds OSASCRIPT_BOUND{10000};

} // namespace

Outcome request(const StopSignal&)
{
    // System Events presses Control+Command+Q, the system's own lock shortcut.
    auto error = run_bounded_process(
        QStringLiteral("/usr/bin/osascript"),
        {QStringLiteral("-e"),
         QStringLiteral(R"(tell application "System Events" to keystroke "q" using {control down, command down})")},
        OSASCRIPT_BOUND);
    return {std::move(error), {}};
}

QString success_line()
{
    return QStringLiteral("[System] Wykonano blokadę ekranu (macOS).");
}

QString failure_line(const QString& error)
{
    return QStringLiteral("[ERROR] Błąd podczas blokowania macOS: ") + error;
}

} // namespace korvane::screen_lock
