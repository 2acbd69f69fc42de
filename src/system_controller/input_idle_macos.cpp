/*
 * Asks Quartz for the time since the session's last input; the reason function repeats the query,
 * so it reflects the moment of its call.
 */
#include "system_controller/input_idle.h"

#include <ApplicationServices/ApplicationServices.h>

namespace korvane {

std::optional<double> input_idle_seconds()
{
    const CFTimeInterval seconds =
        CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateCombinedSessionState, kCGAnyInputEventType);
    // Zero is a valid count: input just now.
    if (seconds < 0)
        return std::nullopt;
    return double(seconds);
}

QString input_idle_unavailable_reason()
{
    if (input_idle_seconds())
        return {};
    return QStringLiteral("System nie podaje czasu od ostatniego użycia klawiatury i myszy.");
}

} // namespace korvane
