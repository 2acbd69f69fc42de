#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane {

// A stop request that a lock attempt looks at between its steps, and that
// ends its waits early. (std::stop_token would do, but Apple's C++ library
// still has it behind an experimental switch.)
class StopSignal {
public:
    void request_stop()
    {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
        }
        _wake.notify_all();
    }
    bool stop_requested() const
    {
        std::lock_guard lock(_mutex);
        return _stopped;
    }
    // Waits `length`, or less when a stop comes meanwhile; false then.
    bool wait_for(std::chrono::milliseconds length) const
    {
        std::unique_lock lock(_mutex);
        return !_wake.wait_for(lock, length, [this] { return _stopped; });
    }

    // One that is never requested, for an attempt nobody stops.
    static const StopSignal& never()
    {
        static const StopSignal unstopped;
        return unstopped;
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _wake;
    bool _stopped = false;
};

} // namespace korvane
