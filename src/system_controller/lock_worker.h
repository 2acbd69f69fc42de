#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace korvane {

// The thread that runs lock_system. A lock can take seconds (a hung locker, a
// confirmation awaited), which must not hold the loop thread's reports and
// watchdog; and a second lock while one is being made would only ask the
// desktop again. So at most one attempt is in flight, and a request during an
// attempt joins it.
class LockWorker {
public:
    // The attempt's outcome, as lock_system returned it; runs on the worker's thread.
    using Done = std::function<void(const std::optional<QString>& error)>;

    LockWorker();
    // Stops within the exit's bound.
    ~LockWorker();
    LockWorker(const LockWorker&) = delete;
    LockWorker& operator=(const LockWorker&) = delete;

    // Starts an attempt (and the thread, when it is not running), or joins the
    // attempt in flight, which it logs. `done` runs once that attempt is over.
    void request(Done done);
    // Ends the attempt in flight at its next step, as a failure, and joins the
    // thread within `bound`. False when the thread did not end in time; it is
    // then left to the process's end. A later request starts a new thread.
    bool stop(std::chrono::milliseconds bound);

    // The state the worker's thread shares with the requests.
    struct Shared;

private:
    std::mutex _mutex;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QThread> _thread;
};

// The program's lock worker.
LockWorker& lock_worker();

} // namespace korvane
