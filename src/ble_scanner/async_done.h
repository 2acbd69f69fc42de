#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// Completion of an asynchronous operation on the background loop: called once,
// on the loop thread, with no value on success or the failure's text.
using AsyncDone = std::function<void(const std::optional<QString>& error)>;

} // namespace korvane
