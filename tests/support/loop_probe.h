#pragma once

#include "main/runtime/async_loop.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace korvane::test {

// Runs `work` on the background loop thread and waits for it; false when it
// did not run within the bound (the loop is stuck or gone).
inline bool on_loop(std::function<void()> work, std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    run_coroutine([work = std::move(work), finished] {
        work();
        finished->set_value();
    });
    return future.wait_for(bound) == std::future_status::ready;
}

// Reads a value where it lives, on the loop thread; empty when the loop did not answer.
template <typename T>
std::optional<T> read_on_loop(std::function<T()> read)
{
    auto value = std::make_shared<std::optional<T>>();
    if (!on_loop([read = std::move(read), value] { *value = read(); }))
        return std::nullopt;
    return *value;
}

} // namespace korvane::test
