/*
 * Exercises the loop that async_loop() hands out and run_coroutine() submits to. Most tests put a
 * LoopThread in _loop_thread, wait until async_loop() is non-null, then submit lambdas and watch
 * their effects. Those effects happen on another thread, so they are read through atomics,
 * semaphores or a mutex. cleanup() stops and destroys the loop, so that the next test starts with
 * none.
 */
#include "main/runtime/async_loop.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <optional>

using namespace korvane;

class TestAsyncLoop : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        // Also runs after stop_abandons_pending_work_and_joins(), which has already called stop(),
        // so a second stop() must return true as well.
        QVERIFY(!_loop_thread || _loop_thread->stop());
        _loop_thread.reset();
    }

    void submission_before_the_loop_is_dropped();
    void the_loop_is_there_once_its_thread_is_made();
    void operations_run_in_order_on_the_loop_thread();
    void submitting_never_waits_for_a_busy_loop();
    void stop_abandons_pending_work_and_joins();
    void owner_waits_for_the_running_work_and_joins();

private:
    std::optional<LoopThread> _loop_thread;
};

void TestAsyncLoop::submission_before_the_loop_is_dropped()
{
    std::atomic<bool> ran{false};
    // No loop exists yet, so this must be dropped rather than kept for the loop made next.
    run_coroutine([&] { ran = true; });
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop() != nullptr);
    std::atomic<bool> later{false};
    run_coroutine([&] { later = true; });
    QTRY_VERIFY(later);
    // Checked only after later work has run: had the first lambda been queued, it would have run
    // before that one.
    QVERIFY(!ran);
}

void TestAsyncLoop::the_loop_is_there_once_its_thread_is_made()
{
    _loop_thread.emplace(std::chrono::seconds(5));
    // No wait: what is handed over from now on must reach the loop.
    QVERIFY(async_loop());
    QVERIFY(async_loop()->thread() != QThread::currentThread());
}

void TestAsyncLoop::operations_run_in_order_on_the_loop_thread()
{
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop() != nullptr);
    // Guards both lists, which the loop thread fills while this thread polls their size.
    std::mutex mutex;
    QList<int> order;
    QList<QThread*> threads;
    for (int i = 0; i < 50; ++i) {
        // i is captured by value because the loop has moved on by the time the lambda runs.
        run_coroutine([&, i] {
            std::lock_guard lock(mutex);
            order << i;
            threads << QThread::currentThread();
        });
    }
    // Each poll takes the lock and lets it go again, so the loop thread can append in between.
    QTRY_COMPARE_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return order.size(); }(), 50, 5000);
    std::lock_guard lock(mutex);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(order[i], i);
    for (QThread* thread : threads) {
        QCOMPARE(thread, async_loop()->thread());
        QVERIFY(thread != QThread::currentThread());
    }
}

void TestAsyncLoop::submitting_never_waits_for_a_busy_loop()
{
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop() != nullptr);
    QSemaphore entered;
    // Holds the loop thread inside the first operation until the test lets it go.
    QSemaphore release;
    std::atomic<bool> second_ran{false};
    run_coroutine([&] {
        entered.release();
        release.acquire();
    });
    QVERIFY(entered.tryAcquire(1, 5000));
    // The loop thread is blocked now; a submission must still return at once.
    run_coroutine([&] { second_ran = true; });
    QVERIFY(!second_ran);
    release.release();
    QTRY_VERIFY(second_ran);
}

void TestAsyncLoop::stop_abandons_pending_work_and_joins()
{
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop() != nullptr);
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> after_stop{false};
    run_coroutine([&] {
        entered.release();
        release.acquire();
    });
    QVERIFY(entered.tryAcquire(1, 5000));
    async_loop()->request_stop();
    // Submitted after the stop request but while the first operation still blocks, so it must
    // never run.
    run_coroutine([&] { after_stop = true; });
    release.release();
    QVERIFY(_loop_thread->stop());
    QVERIFY(!async_loop());
    QVERIFY(!after_stop);
    run_coroutine([&] { after_stop = true; });
    QVERIFY(!after_stop);
}

void TestAsyncLoop::owner_waits_for_the_running_work_and_joins()
{
    QSemaphore entered;
    std::atomic<bool> finished{false};
    {
        LoopThread owner(std::chrono::seconds(5));
        QTRY_VERIFY(async_loop() != nullptr);
        run_coroutine([&] {
            entered.release();
            // Keeps the operation running when owner is destroyed; a destructor that did not wait
            // would leave finished false.
            QThread::msleep(200);
            finished = true;
        });
        QVERIFY(entered.tryAcquire(1, 5000));
    }
    QVERIFY(finished);
    // Joined: the loop is gone and a new one can start.
    QVERIFY(!async_loop());
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop() != nullptr);
}

QTEST_GUILESS_MAIN(TestAsyncLoop)
#include "tst_async_loop.moc"
