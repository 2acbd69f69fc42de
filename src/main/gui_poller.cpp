#include "main/gui_poller.h"

#include "gui/proximity_gui.h"
#include "gui/signal_chart.h"
#include "main/controllers/weak_signal_warning.h"
#include "main/desktop/about.h"
#include "main/runtime/globals.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace korvane {

namespace {

constexpr std::chrono::milliseconds GUI_POLL_INTERVAL{100};
constexpr std::chrono::milliseconds ALWAYS_ON_TOP_HOLD{100};

// The poller sleeps while the queue is empty, or holds only live reports
// nobody sees: the next put of anything else wakes it, and it drains at most once every GUI_POLL_INTERVAL, never later
// than GUI_POLL_INTERVAL after that put. GUI thread only.
bool gui_poller_armed = false;
// While a drain runs, whatever is put is taken by it.
bool gui_queue_draining = false;
QElapsedTimer since_last_drain;

// Waiting reports are let go only when the chart's history would drop them too.
static_assert(WAITING_REPORTS_SPAN_SECONDS == gui::SignalHistory::SPAN_SECONDS);
static_assert(WAITING_REPORTS_MAX == gui::SignalHistory::MAX_SAMPLES);

void wake_gui_poller();

QTimer* gui_poll_timer()
{
    static QTimer* timer = [] {
        auto* created = new QTimer(QCoreApplication::instance());
        created->setSingleShot(true);
        created->setInterval(GUI_POLL_INTERVAL);
        QObject::connect(created, &QTimer::timeout, &process_gui_queue);
        gui_queue.set_wake([created] { QMetaObject::invokeMethod(created, &wake_gui_poller, Qt::QueuedConnection); });
        // No wake may be posted to the timer once it is going.
        QObject::connect(created, &QObject::destroyed, [] { gui_queue.set_wake({}); });
        return created;
    }();
    return timer;
}

void wake_gui_poller()
{
    QTimer* timer = gui_poll_timer();
    if (!gui_poller_armed || gui_queue_draining || !app_gui.load() || timer->isActive())
        return;
    const std::chrono::milliseconds since{since_last_drain.isValid() ? since_last_drain.elapsed()
                                                                       : GUI_POLL_INTERVAL.count()};
    if (since >= GUI_POLL_INTERVAL)
        process_gui_queue();
    else
        timer->start(GUI_POLL_INTERVAL - since);
}

// Whether a live report would change only what nobody sees: the window is
// hidden, the chart closed, and the window protects without a problem, so a
// report changes neither the tray's state nor a problem's episode.
bool live_reports_unseen(const gui::ProximityGUI& window)
{
    if (window.isVisible() || window.protection_state().look != gui::ProtectionState::Look::protecting)
        return false;
    const auto widgets = QApplication::topLevelWidgets();
    return std::none_of(widgets.begin(), widgets.end(), [](const QWidget* widget) {
        return widget->isVisible() && qobject_cast<const gui::SignalChart*>(widget);
    });
}

// However the window comes back (the tray, a second start, a restore from
// minimized), the reports it missed are applied before its first frame.
class ShownWatch : public QObject {
public:
    explicit ShownWatch(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            gui_queue.set_live_reports_wait(false);
            // After the show, before the frame: not from inside show().
            QMetaObject::invokeMethod(gui_poll_timer(), &process_gui_queue, Qt::QueuedConnection);
        }
        return false;
    }
};

void let_unseen_reports_wait(gui::ProximityGUI& window)
{
    const bool unseen = live_reports_unseen(window);
    static QPointer<gui::ProximityGUI> watched;
    if (unseen && watched != &window) {
        watched = &window;
        new ShownWatch(window);
    }
    gui_queue.set_live_reports_wait(unseen);
}

// Brings the window back from the tray, above the others for a moment.
void deiconify_window(gui::ProximityGUI& window)
{
    window.showNormal();
    window.raise();
    window.activateWindow();
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window.show();
    QTimer::singleShot(ALWAYS_ON_TOP_HOLD, &window, [&window] {
        window.setWindowFlag(Qt::WindowStaysOnTopHint, false);
        window.show();
    });
}

const char* kind_name(GuiMessageKind kind)
{
    switch (kind) {
    case GuiMessageKind::deiconify:
        return "deiconify";
    case GuiMessageKind::update_devices:
        return "update_devices";
    case GuiMessageKind::update_live_status:
        return "update_live_status";
    case GuiMessageKind::toggle_protection:
        return "toggle_protection";
    case GuiMessageKind::calibration_done:
        return "calibration_done";
    case GuiMessageKind::force_close:
        return "force_close";
    case GuiMessageKind::protection_failed:
        return "protection_failed";
    case GuiMessageKind::scan_lost:
        return "scan_lost";
    case GuiMessageKind::lock_failed:
        return "lock_failed";
    case GuiMessageKind::settings_not_saved:
        return "settings_not_saved";
    case GuiMessageKind::show_signal_chart:
        return "show_signal_chart";
    case GuiMessageKind::shared_name:
        return "shared_name";
    case GuiMessageKind::pause_protection:
        return "pause_protection";
    case GuiMessageKind::resume_protection:
        return "resume_protection";
    case GuiMessageKind::show_about:
        return "show_about";
    case GuiMessageKind::waiting_for_adapter:
        return "waiting_for_adapter";
    case GuiMessageKind::adapter_found:
        return "adapter_found";
    case GuiMessageKind::device_scan_failed:
        return "device_scan_failed";
    case GuiMessageKind::weak_period_began:
        return "weak_period_began";
    case GuiMessageKind::weak_period_ended:
        return "weak_period_ended";
    case GuiMessageKind::paired_devices:
        return "paired_devices";
    case GuiMessageKind::idle_wait_began:
        return "idle_wait_began";
    case GuiMessageKind::idle_wait_ended:
        return "idle_wait_ended";
    }
    return "unknown";
}

// Acts on the payload when it is the one the message's kind carries; false
// when it is not.
template <typename Payload, typename Action>
bool with_payload(const GuiMessage& message, Action act)
{
    const auto* payload = std::get_if<Payload>(&message.payload);
    if (!payload)
        return false;
    act(*payload);
    return true;
}

// False when the payload does not fit the kind: that message failed. A kind
// outside the enumeration falls out of the switch and is dropped.
bool dispatch(gui::ProximityGUI& window, const GuiMessage& message)
{
    switch (message.kind) {
    case GuiMessageKind::deiconify:
        deiconify_window(window);
        return true;
    case GuiMessageKind::update_devices:
        return with_payload<QStringList>(message, [&](const QStringList& names) { window.update_devices_list(names); });
    case GuiMessageKind::paired_devices:
        return with_payload<PairedDevices>(
            message, [&](const PairedDevices& paired) { window.update_paired_devices(paired.address_by_name); });
    case GuiMessageKind::update_live_status:
        return with_payload<LiveStatus>(message, [&](const LiveStatus& status) {
            window.update_live_status(status.smoothed, status.current, status.locked);
            if (status.locked)
                window.record_lock(status.at, status.dead_loop);
            else
                window.record_signal(status.at, status.smoothed, status.current, status.threshold);
        });
    case GuiMessageKind::toggle_protection:
        if (window.is_active)
            window._toggle_protection();
        else
            window.end_pause();
        return true;
    case GuiMessageKind::calibration_done:
        return with_payload<CalibrationResult>(message, [&](const CalibrationResult& result) {
            std::optional<double> threshold;
            if (result.new_threshold)
                threshold = *result.new_threshold;
            window.finish_calibration(result.success, threshold, result.text);
        });
    case GuiMessageKind::force_close:
        // Nothing is polled or dispatched to the window from here on.
        app_gui.store(nullptr);
        window.force_close();
        return true;
    case GuiMessageKind::protection_failed:
        return with_payload<QString>(message, [&](const QString& error) { window.protection_failed(error); });
    case GuiMessageKind::scan_lost:
        return with_payload<QString>(message, [&](const QString& error) { window.scan_lost(error); });
    case GuiMessageKind::lock_failed:
        window.lock_failed();
        return true;
    case GuiMessageKind::settings_not_saved:
        window.settings_not_saved();
        return true;
    case GuiMessageKind::show_signal_chart:
        window.show_signal_chart();
        return true;
    case GuiMessageKind::shared_name:
        return with_payload<SharedName>(message,
                                        [&](const SharedName& heard) { window.shared_name_heard(heard.devices); });
    case GuiMessageKind::pause_protection:
        return with_payload<std::chrono::milliseconds>(
            message, [&](std::chrono::milliseconds length) { window.pause_protection(length); });
    case GuiMessageKind::resume_protection:
        window.resume_from_pause();
        return true;
    case GuiMessageKind::show_about:
        gui::show_about(window, current_about_info());
        return true;
    case GuiMessageKind::waiting_for_adapter:
        window.waiting_for_adapter();
        return true;
    case GuiMessageKind::adapter_found:
        window.adapter_found();
        return true;
    case GuiMessageKind::device_scan_failed:
        return with_payload<QString>(message, [&](const QString& error) { window.device_scan_failed(error); });
    case GuiMessageKind::weak_period_began:
        return with_payload<std::chrono::milliseconds>(message, [&](std::chrono::milliseconds delay) {
            // Late news from a run that was stopped warns of nothing; a held lock needs no warning.
            if (window.is_active && !window.weak_locks_held())
                warn_of_weak_signal_lock(delay);
        });
    case GuiMessageKind::weak_period_ended:
        withdraw_weak_signal_warning();
        return true;
    case GuiMessageKind::idle_wait_began:
        window.waiting_for_idle(true);
        return true;
    case GuiMessageKind::idle_wait_ended:
        window.waiting_for_idle(false);
        return true;
    }
    return true;
}

} // namespace

void start_gui_polling()
{
    gui_poller_armed = true;
    gui_poll_timer()->start(GUI_POLL_INTERVAL);
}

bool gui_polling_scheduled()
{
    return gui_poller_armed;
}

void process_gui_queue()
{
    QTimer* timer = gui_poll_timer();
    since_last_drain.start();
    gui_queue_draining = true;
    const auto drained = qScopeGuard([] { gui_queue_draining = false; });
    while (app_gui.load()) {
        gui_poller_armed = true;
        auto message = gui_queue.take();
        if (!message) {
            // Asleep until the next put.
            timer->stop();
            let_unseen_reports_wait(*app_gui.load());
            return;
        }
        std::optional<std::string> failure;
        try {
            if (!dispatch(*app_gui.load(), *message))
                failure = "its payload is not the one its kind carries";
        } catch (const std::exception& thrown) {
            failure = thrown.what();
        }
        if (failure) {
            // The poller goes on; what is left stays queued for the next poll.
            timer->start(GUI_POLL_INTERVAL);
            std::fprintf(stderr, "process_gui_queue: %s failed: %s\n", kind_name(message->kind), failure->c_str());
            return;
        }
    }
    // The window is gone: no further poll.
    gui_poller_armed = false;
    timer->stop();
}

} // namespace korvane
