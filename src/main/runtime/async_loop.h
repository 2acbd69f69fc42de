#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QEventLoop;
class QThread;

namespace korvane {

class AsyncLoop;

// The loop's receiver on its own thread. Cross-thread calls reach it by method
// name: a queued functor is an object of ours that the loop thread runs and
// whichever thread drops its last reference frees, often the posting one. That
// reference count lives in QtCore, which ThreadSanitizer does not see, so it
// reports the free as a race with the call.
class LoopContext : public QObject {
    Q_OBJECT
public:
    explicit LoopContext(AsyncLoop& loop)
        : _loop(loop)
    {
    }
    Q_INVOKABLE void drain();
    Q_INVOKABLE void quit();

private:
    AsyncLoop& _loop;
};

// An operation handed to the background loop. It runs on the loop thread and
// starts its asynchronous work there (timers, Bluetooth); its completion, if
// anybody cares, travels on through callbacks or GUI messages.
using LoopOperation = std::function<void()>;

// The background event loop: a Qt event loop on its own thread. Submitting and
// stopping are thread-safe; the operations run on the loop thread in the order
// they were submitted.
class AsyncLoop {
public:
    AsyncLoop();
    ~AsyncLoop();
    AsyncLoop(const AsyncLoop&) = delete;
    AsyncLoop& operator=(const AsyncLoop&) = delete;

    // False when the loop has stopped or is stopping: the operation is dropped.
    bool submit(LoopOperation operation);
    // Stops the loop after its current batch of work; pending operations are abandoned.
    void request_stop();
    // The object whose thread is the loop thread; a receiver for queued calls.
    QObject* context() const { return _context.get(); }
    QThread* thread() const { return _thread; }

private:
    friend class LoopThread;
    friend class LoopContext;
    void run();
    void drain();

    QThread* const _thread;
    std::unique_ptr<LoopContext> _context;
    std::unique_ptr<QEventLoop> _event_loop;
    std::mutex _mutex;
    std::deque<LoopOperation> _pending;
    bool _drain_posted = false;
    bool _stop_requested = false;
    bool _finished = false;
};

// The loop of the running LoopThread; empty before it has made one and once it has stopped.
std::shared_ptr<AsyncLoop> async_loop();

// Callable from any thread: hands the operation to the loop and returns at once.
// Dropped without a word when there is no loop.
void run_coroutine(LoopOperation operation);

// The background loop's thread from its start to its end, one at a time:
// the program's main() holds one, and so does each test that runs the loop.
// Constructing it starts the thread and returns once the thread has made its
// loop, published in async_loop(). Destroying it stops it (stop()). A thread
// still running then, stuck in a Bluetooth call, can be neither joined nor
// destroyed, and must neither keep the process nor abort it on the way out:
// the process ends at once with the exit status set here, a failure unless
// the owner says otherwise.
class LoopThread {
public:
    explicit LoopThread(std::chrono::milliseconds join_bound);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Asks the loop to stop, joins its thread within the join bound and
    // clears async_loop(), then stops the lock worker within the bound: the
    // loop hands its locks to it, and with the loop gone no more come. False
    // when a thread did not end in time; true at once once stopped.
    bool stop();
    void set_exit_status(int status) { _exit_status = status; }

private:
    const std::chrono::milliseconds _join_bound;
    int _exit_status = EXIT_FAILURE;
    // Told by the loop thread: its loop made, then its loop ended.
    std::mutex _stage_mutex;
    std::condition_variable _stage_changed;
    std::shared_ptr<AsyncLoop> _loop;
    bool _loop_ended = false;
    std::unique_ptr<QThread> _thread;
};

} // namespace korvane
