#include "main/app.h"

#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "gui/app_identity.h"
#include "gui/proximity_gui.h"
#include "main/async_loop.h"
#include "main/autostart.h"
#include "main/calibration.h"
#include "main/command_line.h"
#include "main/device_scan.h"
#include "main/exit_signals.h"
#include "main/login_start.h"
#include "main/problem_notification.h"
#include "main/protection.h"
#include "main/qt_translations.h"
#include "main/settings.h"
#include "main/single_instance.h"
#include "main/tray.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace korvane {

std::atomic<gui::ProximityGUI*> app_gui{nullptr};
SharedSlot<ProximityScanner> scanner;
GuiQueue gui_queue;

namespace {

constexpr std::chrono::milliseconds gui_poll_interval{100};
constexpr std::chrono::milliseconds always_on_top_hold{100};
constexpr std::chrono::seconds loop_join_bound{3};
constexpr std::chrono::seconds single_instance_answer_bound{5};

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

int main(int argc, char** argv)
{
    set_application_names();
    const CommandLine command_line = parse_command_line(arguments_of(argc, argv));
    if (command_line.action != CommandLine::Action::run)
        return finish_without_window(command_line);
    set_settings_folder(command_line.settings_folder);

    gui::set_app_identity();
    // The command line is the program's alone: Qt sees only the program's name,
    // so a folder named like one of Qt's options cannot turn into one.
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(APP_ID));
    // Before the loop thread starts, which is where Qt writes its Bluetooth errors.
    install_qt_translations(qt_translations_folder());
    // The window hides to the tray; only its destruction ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second protector would write the same settings and lock twice.
    SingleInstance instance;
    if (!instance.claim()) {
        if (const auto error = instance.ask_running_instance_to_show(single_instance_answer_bound,
                                                                  command_line.protect))
            log_line(QStringLiteral("[Core] Program już działa, ale nie odpowiada: ") + *error);
        else
            log_line(QStringLiteral("[Core] Program już działa: pokazano jego okno."));
        return 0;
    }
    instance.on_show_requested = on_tray_show;
    instance.on_protect_requested = start_saved_protection;
    // A logout or Ctrl-C ends the program as "Wyjdź" does, so the lock and the socket go with it.
    watch_exit_signals([](const QString& name) {
        log_line(QStringLiteral("[Core] Otrzymano %1: zamykam program.").arg(name));
        on_tray_exit();
    });

    launch_async_loop();

    auto* window = new gui::ProximityGUI(on_start_protection, on_stop_protection, on_scan_requested,
                                           on_start_calibration);
    QObject::connect(window, &QObject::destroyed, &application, [] {
        app_gui.store(nullptr);
        QCoreApplication::quit();
    });
    app_gui.store(window);
    start_gui_polling();
    window->apply_settings(load_config());
    window->on_hide_callback = hide_window_to_tray;
    window->pause_callback = on_pause_protection;
    window->resume_callback = on_resume_protection;
    window->on_problem_began = notify_problem_if_hidden;
    window->login_start_callback = on_login_start_toggled;
    window->set_login_start_checked(login_start_registered());
    setup_tray();
    window->show();

    log_line(QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową."));
    if (command_line.protect)
        QTimer::singleShot(0, window, start_saved_protection);
    const int status = application.exec();

    on_stop_protection();
    if (!shutdown_async_loop(loop_join_bound)) {
        // A loop stuck in a Bluetooth call must not keep the process, or abort it on the way out.
        log_line(QStringLiteral("[Core] Wątek skanera nie zakończył się w czasie; kończę proces."));
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace korvane
