#pragma once

#include <QString>

#include <optional>

// What each platform's lock file provides to lock_system.
namespace korvane::screen_lock {

// Asks the operating system to lock the screen. Returns nothing once the lock
// was made as far as the platform can tell, otherwise why not. Bounded in time.
std::optional<QString> request();

// The log line after a lock, and after a failed one.
QString success_line();
QString failure_line(const QString& error);

} // namespace korvane::screen_lock
