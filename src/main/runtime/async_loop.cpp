#include "main/runtime/async_loop.h"

#include "common/log.h"
#include "system_controller/lock_worker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvane {

namespace {

std::mutex globals_mutex;
std::shared_ptr<AsyncLoop> async_loop_instance;

void publish_async_loop(std::shared_ptr<AsyncLoop> loop)
{
    std::lock_guard lock(globals_mutex);
    async_loop_instance = std::move(loop);
}

} // namespace

AsyncLoop::AsyncLoop()
    : _thread(QThread::currentThread())
    , _context(std::make_unique<LoopContext>(*this))
    , _event_loop(std::make_unique<QEventLoop>())
{
}

AsyncLoop::~AsyncLoop() = default;

bool AsyncLoop::submit(LoopOperation operation)
{
    std::lock_guard lock(_mutex);
    if (_finished || _stop_requested)
        return false;
    _pending.push_back(std::move(operation));
    if (!_drain_posted) {
        _drain_posted = true;
        QMetaObject::invokeMethod(_context.get(), "drain", Qt::QueuedConnection);
    }
    return true;
}

void AsyncLoop::request_stop()
{
    std::lock_guard lock(_mutex);
    if (_finished || _stop_requested)
        return;
    _stop_requested = true;
    // Queued behind the work already posted, so the current batch completes first.
    QMetaObject::invokeMethod(_context.get(), "quit", Qt::QueuedConnection);
}

void LoopContext::drain()
{
    _loop.drain();
}

void LoopContext::quit()
{
    _loop._event_loop->quit();
}

void AsyncLoop::drain()
{
    std::deque<LoopOperation> batch;
    {
        std::lock_guard lock(_mutex);
        batch.swap(_pending);
        _drain_posted = false;
    }
    for (auto& operation : batch)
        operation();
}

void AsyncLoop::run()
{
    _event_loop->exec();
    {
        std::lock_guard lock(_mutex);
        _finished = true;
        _pending.clear();
    }
    // Objects that operations scheduled for deletion go now, on their own thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    _event_loop.reset();
    _context.reset();
}

std::shared_ptr<AsyncLoop> async_loop()
{
    std::lock_guard lock(globals_mutex);
    return async_loop_instance;
}

void run_coroutine(LoopOperation operation)
{
    if (auto loop = async_loop())
        loop->submit(std::move(operation));
}

LoopThread::LoopThread(std::chrono::milliseconds join_bound)
    : _join_bound(join_bound)
{
    _thread.reset(QThread::create([this] {
        // Made here, since its event loop runs on the thread that makes it.
        auto loop = std::make_shared<AsyncLoop>();
        {
            std::lock_guard lock(_stage_mutex);
            _loop = loop;
        }
        _stage_changed.notify_all();
        loop->run();
        {
            std::lock_guard lock(_stage_mutex);
            _loop_ended = true;
        }
        _stage_changed.notify_all();
    }));
    _thread->setObjectName(QStringLiteral("korvane-loop"));
    _thread->start();
    // Making the loop waits on nothing, so this is short; operations handed
    // over from now on reach it.
    {
        std::unique_lock lock(_stage_mutex);
        _stage_changed.wait(lock, [this] { return _loop != nullptr; });
    }
    publish_async_loop(_loop);
}

LoopThread::~LoopThread()
{
    if (stop())
        return;
    log_line(QStringLiteral("[Core] Wątek skanera nie zakończył się w czasie; kończę proces."));
    std::fflush(nullptr);
    std::_Exit(_exit_status);
}

bool LoopThread::stop()
{
    if (!_thread)
        return true;
    _loop->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + _join_bound;
    bool joined = false;
    {
        // The end is waited for here as well as in QThread::wait(), whose
        // futex ThreadSanitizer cannot see: all the loop thread did, its
        // frees included, then reads as done before its QThread goes.
        std::unique_lock lock(_stage_mutex);
        joined = _stage_changed.wait_until(lock, deadline, [this] { return _loop_ended; });
    }
    joined = joined && _thread->wait(QDeadlineTimer(deadline));
    if (joined) {
        _thread.reset();
        publish_async_loop(nullptr);
        _loop.reset();
    }
    const bool lock_worker_joined = lock_worker().stop(_join_bound);
    return joined && lock_worker_joined;
}

} // namespace korvane
