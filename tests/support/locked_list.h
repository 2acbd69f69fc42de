#pragma once

#include <QList>

#include <mutex>

namespace korvane::test {

// Values a callback appends on the loop thread while the test reads them on its
// own: every read is a copy taken under the lock.
template <typename T>
class LockedList {
public:
    void append(const T& value)
    {
        std::lock_guard lock(_mutex);
        _values.append(value);
    }
    QList<T> values() const
    {
        std::lock_guard lock(_mutex);
        return _values;
    }

private:
    mutable std::mutex _mutex;
    QList<T> _values;
};

} // namespace korvane::test
