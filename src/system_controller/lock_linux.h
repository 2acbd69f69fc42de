#pragma once

#include <chrono>

// What Linux's lock chain lets its callers set beside screen_lock::request.
namespace korvane::screen_lock {

// How long a locker must go on reporting the lock after confirming it before
// the lock counts: one that crashes meanwhile has locked nothing. 1 s unless set.
std::chrono::milliseconds settle_time();
// For tests whose lockers stay: each confirmation waits this long. Takes effect
// from the next confirmation on; safe from any thread.
void set_settle_time(std::chrono::milliseconds length);

} // namespace korvane::screen_lock
