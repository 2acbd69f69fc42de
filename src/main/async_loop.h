#pragma once

#include <QObject>

#include <chrono>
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
    friend void start_async_loop();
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

// The loop, once the loop thread has created it; empty before that.
std::shared_ptr<AsyncLoop> async_loop();

// Body of the loop thread: creates the loop, publishes it in async_loop() and
// runs it until a stop is requested.
void start_async_loop();

// Callable from any thread: hands the operation to the loop and returns at once.
// Dropped without a word when the loop does not exist yet.
void run_coroutine(LoopOperation operation);

// Starts scanner_thread with start_async_loop as its body.
void launch_async_loop();

// Requests the loop's stop, joins scanner_thread within `bound` and clears the
// globals, then stops the lock worker within `bound`. Returns false when a
// thread did not end in time.
bool shutdown_async_loop(std::chrono::milliseconds bound);

// The program's loop thread from its start to its end: constructing it
// launches the loop, destroying it asks the loop to stop and waits at most
// `join_bound` for the thread. A thread still running then, stuck in a
// Bluetooth call, can be neither joined nor destroyed, and must neither keep
// the process nor abort it on the way out: the process ends at once with the
// exit status set here.
class LoopThread {
public:
    explicit LoopThread(std::chrono::milliseconds join_bound);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    void set_exit_status(int status) { _exit_status = status; }

private:
    const std::chrono::milliseconds _join_bound;
    int _exit_status = 0;
};

} // namespace korvane
