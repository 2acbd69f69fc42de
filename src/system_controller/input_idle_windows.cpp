#include "system_controller/input_idle.h"

#include <windows.h>

namespace korvane {

std::optional<double> input_idle_seconds()
{
    LASTINPUTINFO last_input{};
    last_input.cbSize = sizeof(last_input);
    if (!GetLastInputInfo(&last_input))
        return std::nullopt;
    // Both counts wrap together after 49.7 days, so their difference holds.
    const DWORD idle_ms = GetTickCount() - last_input.dwTime;
    return double(idle_ms) / 1000.0;
}

QString input_idle_unavailable_reason()
{
    if (input_idle_seconds())
        return {};
    return QStringLiteral("System nie podaje czasu od ostatniego użycia klawiatury i myszy.");
}

} // namespace korvane
