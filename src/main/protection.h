#pragma once

#include <QString>

namespace korvane {

// The main window's start and stop callbacks (GUI thread; stop also from the tray).
void on_start_protection(const QString& target_name, int threshold, double timeout);
void on_stop_protection();

// The scanner's callbacks, on the loop thread.
void on_lock_triggered(const QString& reason);
void on_dead_loop_triggered(const QString& reason);
void on_rssi_update_gui(double smoothed, int current);

} // namespace korvane
