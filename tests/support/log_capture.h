#pragma once

#include "common/log.h"

#include <QStringList>

#include <mutex>

namespace korvane::test {

// Collects the log lines written from any thread while it exists.
class LogCapture {
public:
    LogCapture()
    {
        set_log_sink([this](const QString& line) {
            std::lock_guard lock(_mutex);
            _lines << line;
        });
    }
    ~LogCapture() { set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // The lines that begin with `prefix`.
    QStringList starting_with(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                found << line;
        return found;
    }
    void clear()
    {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }

private:
    mutable std::mutex _mutex;
    QStringList _lines;
};

} // namespace korvane::test
