#pragma once

#include <memory>
#include <mutex>

namespace korvane {

// A shared pointer that several threads read and replace: each read and each
// replacement is atomic with respect to the others.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const
    {
        std::lock_guard lock(_mutex);
        return _value;
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value)
    {
        std::lock_guard lock(_mutex);
        _value.swap(value);
        return value;
    }
    // Replaces the value only while the slot still holds `expected`.
    bool replace_if(const std::shared_ptr<T>& expected, std::shared_ptr<T> value)
    {
        std::lock_guard lock(_mutex);
        if (_value != expected)
            return false;
        _value.swap(value);
        return true;
    }
    bool clear_if(const std::shared_ptr<T>& expected) { return replace_if(expected, nullptr); }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<T> _value;
};

} // namespace korvane
