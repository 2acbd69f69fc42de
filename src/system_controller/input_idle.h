#pragma once

#include <QString>

#include <optional>

namespace korvane {

// Seconds since the last keyboard or mouse input in the user's session, as
// the desktop counts them; absent when no source answers. Any thread: it
// waits at most a quarter of a second for the desktop.
std::optional<double> input_idle_seconds();
// Why this desktop gives no such count, in Polish; empty when it does.
QString input_idle_unavailable_reason();

} // namespace korvane
