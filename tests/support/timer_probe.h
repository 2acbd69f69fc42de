#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimerEvent>

namespace korvane::test {

// The types of the running QTimer::singleShot timers of this length on the
// calling thread. Qt makes each such timer a child of the thread's event
// dispatcher; were that to change, the list would come back empty.
inline QList<Qt::TimerType> single_shot_timer_types(int interval_ms)
{
    QList<Qt::TimerType> types;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    for (QObject* timer : dispatcher->children()) {
        for (const auto& info : dispatcher->registeredTimers(timer)) {
            if (info.interval == interval_ms)
                types << info.timerType;
        }
    }
    return types;
}

// Fires the running QTimer::singleShot timers of this length on the calling
// thread now, as if their time were up, so a test steps through timed states
// exactly and without waiting. Returns how many fired.
inline int fire_single_shot_timers(int interval_ms)
{
    QList<QPair<QPointer<QObject>, int>> due;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    for (QObject* timer : dispatcher->children()) {
        for (const auto& info : dispatcher->registeredTimers(timer)) {
            if (info.interval == interval_ms)
                due.append({timer, info.timerId});
        }
    }
    int fired = 0;
    for (const auto& [timer, id] : due) {
        // One timer's slot may have ended another's.
        if (timer.isNull())
            continue;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer, &event);
        ++fired;
    }
    return fired;
}

} // namespace korvane::test
