#include "main/gui_poller.h"

#include "gui/proximity_gui.h"
#include "main/globals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>

namespace korvane {

namespace {

constexpr std::chrono::milliseconds gui_poll_interval{100};
constexpr std::chrono::milliseconds always_on_top_hold{100};

// The poller sleeps while the queue is empty: the put that ends the emptiness
// wakes it, and it drains at most once every gui_poll_interval, never later
// than gui_poll_interval after that put. GUI thread only.
bool gui_poller_armed = false;
// While a drain runs, whatever is put is taken by it.
bool gui_queue_draining = false;
QElapsedTimer since_last_drain;

void wake_gui_poller();

QTimer* gui_poll_timer()
{
    static QTimer* timer = [] {
        auto* created = new QTimer(QCoreApplication::instance());
        created->setSingleShot(true);
        created->setInterval(gui_poll_interval);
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
                                                                       : gui_poll_interval.count()};
    if (since >= gui_poll_interval)
        process_gui_queue();
    else
        timer->start(gui_poll_interval - since);
}

// Brings the window back from the tray, above the others for a moment.
void deiconify_window(gui::ProximityGUI& window)
{
    window.showNormal();
    window.raise();
    window.activateWindow();
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window.show();
    QTimer::singleShot(always_on_top_hold, &window, [&window] {
        window.setWindowFlag(Qt::WindowStaysOnTopHint, false);
        window.show();
    });
}

void dispatch(gui::ProximityGUI& window, const GuiMessage& message)
{
    using namespace gui_message;
    const QString& kind = message.kind;
    if (kind == deiconify) {
        deiconify_window(window);
    } else if (kind == update_devices) {
        window.update_devices_list(std::get<QStringList>(message.payload));
    } else if (kind == update_live_status) {
        const auto& status = std::get<LiveStatus>(message.payload);
        window.update_live_status(status.smoothed, status.current, status.locked);
        if (status.locked)
            window.record_lock(status.at, status.dead_loop);
        else
            window.record_signal(status.at, status.smoothed, status.current, status.threshold);
    } else if (kind == toggle_protection) {
        if (window.is_active)
            window._toggle_protection();
        else
            window.end_pause();
    } else if (kind == calibration_done) {
        const auto& result = std::get<CalibrationResult>(message.payload);
        std::optional<double> threshold;
        if (result.new_threshold)
            threshold = *result.new_threshold;
        window.finish_calibration(result.success, threshold, result.text);
    } else if (kind == force_close) {
        // Nothing is polled or dispatched to the window from here on.
        app_gui.store(nullptr);
        window.force_close();
    } else if (kind == protection_failed) {
        window.protection_failed(std::get<QString>(message.payload));
    } else if (kind == scan_lost) {
        window.scan_lost(std::get<QString>(message.payload));
    } else if (kind == lock_failed) {
        window.lock_failed();
    } else if (kind == settings_not_saved) {
        window.settings_not_saved();
    } else if (kind == show_signal_chart) {
        window.show_signal_chart();
    } else if (kind == shared_name) {
        window.shared_name_heard(std::get<SharedName>(message.payload).devices);
    } else if (kind == pause_protection) {
        window.pause_protection(std::get<std::chrono::milliseconds>(message.payload));
    }
}

} // namespace

void start_gui_polling()
{
    gui_poller_armed = true;
    gui_poll_timer()->start(gui_poll_interval);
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
            return;
        }
        try {
            dispatch(*app_gui.load(), *message);
        } catch (const std::exception& failure) {
            // The poller goes on; what is left stays queued for the next poll.
            timer->start(gui_poll_interval);
            std::fprintf(stderr, "process_gui_queue: %s failed: %s\n", qUtf8Printable(message->kind),
                         failure.what());
            return;
        }
    }
    // The window is gone: no further poll.
    gui_poller_armed = false;
    timer->stop();
}

} // namespace korvane
