#pragma once

#include <QAbstractEventDispatcher>
#include <QList>
#include <QObject>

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

} // namespace korvane::test
