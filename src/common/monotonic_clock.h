#pragma once

#include <chrono>

namespace korvane {

// Seconds of a clock that never goes back. The loop thread stamps its reports
// with it and the signal chart measures their age with it, so both must read
// this one clock.
inline double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace korvane
