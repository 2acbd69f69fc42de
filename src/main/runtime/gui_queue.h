#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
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

// Payload of a paired_devices message: the paired devices a scan found, by
// the name listed for each, with their radio in radio_text's form.
struct PairedDevices {
    QHash<QString, QString> address_by_name;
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
    device_scan_failed, // QString: why the scan could not run; its update_devices follows
    weak_period_began,  // milliseconds: the delay before the lock
    weak_period_ended,  // none
    paired_devices,     // PairedDevices: comes before its scan's update_devices
    idle_wait_began,    // none: a due weak-signal lock waits for the computer to go unused
    idle_wait_ended,    // none
};

// The kinds by their names alone: gui_message::deiconify.
namespace gui_message {
using enum GuiMessageKind;
}

using GuiPayload = std::variant<std::monostate, QStringList, LiveStatus, CalibrationResult, QString, SharedName,
                                std::chrono::milliseconds, PairedDevices>;

struct GuiMessage {
    GuiMessageKind kind;
    GuiPayload payload;
};

// Live reports for a window nobody sees: they wait in the queue, in order,
// for the next wake-up instead of causing one. A waiting report that a later
// one follows is let go once it is older than the signal history keeps, or
// when more wait than it holds: applying it would change nothing.
inline constexpr double WAITING_REPORTS_SPAN_SECONDS = 60.0;
inline constexpr std::size_t WAITING_REPORTS_MAX = 6000;

// Unbounded first-in first-out queue from any thread to the GUI thread.
class GuiQueue {
public:
    // `wake` runs on the putting thread when a put finds no wake-up pending
    // (none since the queue was last found empty), under the queue's lock:
    // it may only post to the GUI thread, never put or take.
    void set_wake(std::function<void()> wake)
    {
        std::lock_guard lock(_mutex);
        _wake = std::move(wake);
    }
    void put(GuiMessage message)
    {
        std::lock_guard lock(_mutex);
        _messages.push_back(std::move(message));
        wake_locked();
    }
    // An update_live_status of a report (not a lock): put as any message
    // unless the GUI thread has said that nothing shows it now.
    void put_live_report(const LiveStatus& report)
    {
        std::lock_guard lock(_mutex);
        _messages.push_back({GuiMessageKind::update_live_status, report});
        if (!_live_reports_wait) {
            wake_locked();
            return;
        }
        while (_messages.size() >= 2 && is_live_report(_messages[0]) && is_live_report(_messages[1])
               && (std::get<LiveStatus>(_messages[0].payload).at < report.at - WAITING_REPORTS_SPAN_SECONDS
                   || _messages.size() > WAITING_REPORTS_MAX))
            _messages.pop_front();
    }
    // GUI thread: whether live reports may wait (true) or wake it as any
    // message does (false).
    void set_live_reports_wait(bool wait)
    {
        std::lock_guard lock(_mutex);
        _live_reports_wait = wait;
    }
    // Takes the oldest message without waiting; empty when there is none.
    std::optional<GuiMessage> take()
    {
        std::lock_guard lock(_mutex);
        if (_messages.empty()) {
            _wake_pending = false;
            return std::nullopt;
        }
        GuiMessage message = std::move(_messages.front());
        _messages.pop_front();
        return message;
    }

private:
    static bool is_live_report(const GuiMessage& message)
    {
        const auto* status = std::get_if<LiveStatus>(&message.payload);
        return message.kind == GuiMessageKind::update_live_status && status && !status->locked;
    }
    void wake_locked()
    {
        if (!_wake_pending && _wake) {
            _wake_pending = true;
            _wake();
        }
    }

    std::mutex _mutex;
    std::deque<GuiMessage> _messages;
    std::function<void()> _wake;
    // A wake-up was asked for and the queue has not been found empty since.
    bool _wake_pending = false;
    bool _live_reports_wait = false;
};

} // namespace korvane
