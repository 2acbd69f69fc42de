#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace korvane {

// Payload of an update_live_status message; a lock posts (0, 0, true).
struct LiveStatus {
    double smoothed = 0.0;
    int current = 0;
    bool locked = false;
    // For the signal chart: when the report or the lock decision was made,
    // in seconds of monotonic_seconds();
    double at = 0.0;
    // the threshold a live report was judged against;
    double threshold = 0.0;
    // and whether a lock came from the watchdog (dead loop) rather than the
    // weak-signal rule.
    bool dead_loop = false;
};

// Payload of a calibration_done message.
struct CalibrationResult {
    bool success = false;
    std::optional<int> new_threshold;
    QString text;
};

// Payload of a shared_name message: how many devices advertise the target's
// name at once, 0 when only one is heard again.
struct SharedName {
    int devices = 0;
};

// The message kinds the GUI thread acts on, with the payload each carries.
enum class GuiMessageKind {
    deiconify,
    update_devices,     // QStringList
    update_live_status, // LiveStatus
    toggle_protection,
    calibration_done,   // CalibrationResult
    force_close,
    protection_failed,  // QString: the error
    scan_lost,          // QString: the error
    lock_failed,        // none: the log says why
    settings_not_saved, // none: the log says why
    show_signal_chart,  // none
    shared_name,        // SharedName
    pause_protection,   // milliseconds: the length
    resume_protection,  // none: ends a pause at once
    show_about,         // none
    waiting_for_adapter, // none: a start waits for a Bluetooth adapter
    adapter_found,      // none: the adapter it waited for is there
};

// The kinds by their names alone: gui_message::deiconify.
namespace gui_message {
using enum GuiMessageKind;
}

using GuiPayload = std::variant<std::monostate, QStringList, LiveStatus, CalibrationResult, QString, SharedName,
                                std::chrono::milliseconds>;

struct GuiMessage {
    GuiMessageKind kind;
    GuiPayload payload;
};

// Unbounded first-in first-out queue from any thread to the GUI thread.
class GuiQueue {
public:
    // `wake` runs on the putting thread whenever a put finds the queue empty,
    // under the queue's lock: it may only post to the GUI thread, never put or take.
    void set_wake(std::function<void()> wake)
    {
        std::lock_guard lock(_mutex);
        _wake = std::move(wake);
    }
    void put(GuiMessage message)
    {
        std::lock_guard lock(_mutex);
        const bool was_empty = _messages.empty();
        _messages.push_back(std::move(message));
        if (was_empty && _wake)
            _wake();
    }
    // Takes the oldest message without waiting; empty when there is none.
    std::optional<GuiMessage> take()
    {
        std::lock_guard lock(_mutex);
        if (_messages.empty())
            return std::nullopt;
        GuiMessage message = std::move(_messages.front());
        _messages.pop_front();
        return message;
    }

private:
    std::mutex _mutex;
    std::deque<GuiMessage> _messages;
    std::function<void()> _wake;
};

} // namespace korvane
