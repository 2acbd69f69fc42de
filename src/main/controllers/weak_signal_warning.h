#pragma once

#include <chrono>

namespace korvane {

// How long "Jestem tu" holds weak-signal locks off.
inline constexpr std::chrono::minutes KEEP_UNLOCKED_LENGTH{5};
// A shorter delay leaves no time to read the warning and answer it.
inline constexpr std::chrono::seconds WEAK_SIGNAL_WARNING_MIN_DELAY{3};

// The desktop notification that a weak period has begun and the screen locks
// after `delay`; its action "Jestem tu" holds weak-signal locks off through
// the window. GUI thread only, as the withdrawal.
void warn_of_weak_signal_lock(std::chrono::milliseconds delay);
void withdraw_weak_signal_warning();

} // namespace korvane
