#pragma once

#include <QString>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace korvane {

// What "config.json" remembers between runs, with the defaults a window
// starts with and the ranges every value taken from elsewhere is held to.
struct Settings {
    static constexpr int THRESHOLD_MIN = -90; // dBm, the far end of the slider
    static constexpr int THRESHOLD_MAX = -40; // dBm, the near end
    static constexpr int THRESHOLD_DEFAULT = -70;
    static constexpr double TIMEOUT_MIN = 1.0; // seconds
    static constexpr double TIMEOUT_MAX = 10.0;
    static constexpr double TIMEOUT_DEFAULT = 1.0;
    // The one wait the idle option knows: what the file keeps while it is chosen.
    static constexpr int IDLE_SECONDS = 15;

    // Written as the three values alone wherever the address is not followed.
    Settings(QString target_ = {}, int threshold_ = THRESHOLD_DEFAULT, double timeout_ = TIMEOUT_DEFAULT,
             QString address_ = {}, std::optional<int> idle_seconds_ = std::nullopt)
        : target(std::move(target_)), threshold(threshold_), timeout(timeout_), address(std::move(address_)),
          idle_seconds(idle_seconds_)
    {
    }

    // Empty: no device chosen.
    QString target;
    int threshold = THRESHOLD_DEFAULT;
    double timeout = TIMEOUT_DEFAULT;
    // The paired device's radio to follow instead of the name (radio_text's
    // form); empty follows the name, and the file keeps only the three keys.
    QString address;
    // A weak-signal lock waits for this long without input; absent: it does not.
    std::optional<int> idle_seconds;

    bool operator==(const Settings&) const = default;
};

// A threshold from elsewhere (the file, a calibration, a slider's set):
// truncated toward zero, then clamped into the range. Not for NaN.
inline int clamp_threshold(double value)
{
    return static_cast<int>(
        std::clamp(std::trunc(value), double(Settings::THRESHOLD_MIN), double(Settings::THRESHOLD_MAX)));
}

// A delay from elsewhere, clamped into the range. Not for NaN.
inline double clamp_timeout(double seconds)
{
    return std::clamp(seconds, Settings::TIMEOUT_MIN, Settings::TIMEOUT_MAX);
}

} // namespace korvane
