#include "system_controller/lock_worker.h"

#include "common/log.h"
#include "system_controller/stop_signal.h"
#include "system_controller/system_controller.h"

#include <QDeadlineTimer>
#include <QThread>

#include <condition_variable>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// One blocking step of an attempt is bounded by 3 s; a stop waits for it.
constexpr std::chrono::milliseconds EXIT_STOP_BOUND{4000};

// "1,23 s": a Polish decimal comma, as in the lock chain's own new lines.
QString seconds_polish(std::chrono::steady_clock::duration elapsed)
{
    return QString::number(std::chrono::duration<double>(elapsed).count(), 'f', 2)
               .replace(QLatin1Char('.'), QLatin1Char(','))
        + QStringLiteral(" s");
}

} // namespace

struct LockWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Ends the attempt in flight at its next step.
    StopSignal stop;
    // Whoever waits for the attempt asked for or in flight; empty while there is none.
    std::vector<Done> waiting;
    std::chrono::steady_clock::time_point asked_at;
};

namespace {

void run_attempts(const std::shared_ptr<LockWorker::Shared>& shared)
{
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->waiting.empty(); });
            if (shared->stopping)
                break;
        }
        const auto error = lock_system(shared->stop);
        std::vector<LockWorker::Done> finished;
        {
            std::lock_guard lock(shared->mutex);
            finished.swap(shared->waiting);
        }
        for (const auto& done : finished)
            done(error);
    }
    // Asked for as the program ended: nothing was locked for them.
    std::vector<LockWorker::Done> left;
    {
        std::lock_guard lock(shared->mutex);
        left.swap(shared->waiting);
    }
    for (const auto& done : left)
        done(QStringLiteral("stopped: the program is ending"));
}

} // namespace

LockWorker::LockWorker() = default;

LockWorker::~LockWorker()
{
    stop(EXIT_STOP_BOUND);
}

void LockWorker::request(Done done)
{
    std::lock_guard lock(_mutex);
    if (!_thread) {
        _shared = std::make_shared<Shared>();
        _thread.reset(QThread::create([shared = _shared] { run_attempts(shared); }));
        _thread->setObjectName(QStringLiteral("korvane-lock"));
        _thread->start();
    }
    std::chrono::steady_clock::duration joined_after{};
    bool joins = false;
    {
        std::lock_guard attempt_lock(_shared->mutex);
        joins = !_shared->waiting.empty();
        if (joins)
            joined_after = std::chrono::steady_clock::now() - _shared->asked_at;
        else
            _shared->asked_at = std::chrono::steady_clock::now();
        _shared->waiting.push_back(std::move(done));
    }
    _shared->wake.notify_one();
    if (joins)
        log_line(QStringLiteral("[System] Blokada w toku: zdarzenie dołączone do próby trwającej od %1")
                     .arg(seconds_polish(joined_after)));
}

bool LockWorker::stop(std::chrono::milliseconds bound)
{
    std::lock_guard lock(_mutex);
    if (!_thread)
        return true;
    {
        std::lock_guard attempt_lock(_shared->mutex);
        _shared->stopping = true;
    }
    _shared->wake.notify_one();
    _shared->stop.request_stop();
    const bool joined = _thread->wait(QDeadlineTimer(bound));
    if (!joined)
        // Still in a bounded call; destroying a running QThread aborts.
        (void)_thread.release();
    _thread.reset();
    _shared.reset();
    return joined;
}

LockWorker& lock_worker()
{
    static LockWorker worker;
    return worker;
}

} // namespace korvane
