#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

inline constexpr std::chrono::milliseconds CALIBRATION_DURATION{5000};

// The main window's calibrate callback (GUI thread): measures the target's
// signal and posts exactly one calibration_done message, whatever fails. When
// the window follows a paired device's radio, that radio alone is measured, as
// protection would follow it.
void on_start_calibration(const QString& target_name);
// The same with a chosen measuring time; a followed address (as the settings
// keep it) measures that radio instead of the name.
void request_calibration(const QString& target_name, std::chrono::milliseconds duration,
                         const QString& followed_address = {});
// The user left the calibration window (GUI thread): the walk under way ends
// at once as a failure, its scan stopped and nothing it measured taken, and
// protection it paused goes on. Its one calibration_done still comes.
void on_abort_calibration();

// The threshold proposed for the samples: their average truncated toward zero,
// minus 10, within [-90, -40]; none without samples.
std::optional<int> calibrated_threshold(const QList<int>& samples);

} // namespace korvane
