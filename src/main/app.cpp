#include "main/app.h"

#include "common/log.h"
#include "gui/app_identity.h"
#include "gui/proximity_gui.h"
#include "main/command_line.h"
#include "main/controllers/calibration.h"
#include "main/controllers/close_policy.h"
#include "main/controllers/device_scan.h"
#include "main/controllers/login_start.h"
#include "main/controllers/problem_notification.h"
#include "main/controllers/protection.h"
#include "main/desktop/autostart.h"
#include "main/desktop/config_file.h"
#include "main/desktop/exit_signals.h"
#include "main/desktop/qt_translations.h"
#include "main/desktop/single_instance.h"
#include "main/desktop/tray.h"
#include "main/gui_poller.h"
#include "main/program_exit.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "system_controller/input_idle.h"

#include <QApplication>
#include <QTimer>

#include <chrono>

namespace korvane {

namespace {

constexpr std::chrono::seconds LOOP_JOIN_BOUND{3};
constexpr std::chrono::seconds SINGLE_INSTANCE_ANSWER_BOUND{5};

} // namespace

gui::ProximityGUI* start_window(bool protect)
{
    auto* window = new gui::ProximityGUI(on_start_protection, on_stop_protection, on_scan_requested,
                                           on_start_calibration);
    // Only request_exit() destroys the window, and that ends the GUI main loop.
    QObject::connect(window, &QObject::destroyed, QCoreApplication::instance(), &QCoreApplication::quit);
    app_gui.store(window);
    start_gui_polling();
    window->apply_settings(load_config().settings);
    window->pause_callback = on_pause_protection;
    window->resume_callback = on_resume_protection;
    window->settings_callback = on_protection_settings_changed;
    window->hold_callback = on_hold_weak_locks;
    window->release_callback = on_release_weak_locks;
    {
        const QString idle_unavailable = input_idle_unavailable_reason();
        window->set_idle_wait_available(idle_unavailable.isEmpty(), idle_unavailable);
    }
    window->abort_calibration_callback = on_abort_calibration;
    window->on_problem_began = notify_problem_if_hidden;
    window->login_start_callback = on_login_start_toggled;
    window->set_login_start_checked(login_start_registered());
    window->show();
    // Before the GUI loop runs, so a close even before the first frame
    // follows the tray: the close button hides the window to a tray only
    // while there is one.
    setup_tray(choose_close_policy);
    log_line(QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową."));
    if (protect)
        QTimer::singleShot(0, window, start_saved_protection);
    return window;
}

int main(int argc, char** argv)
{
    set_application_names();
    const CommandLine command_line = read_command_line(argc, argv);
    if (command_line.action != CommandLine::Action::run)
        return finish_without_window(command_line);
    set_settings_folder(command_line.settings_folder);
    // Started from the menu or at login, the program's standard output goes
    // nowhere a user can find: the log goes to a file as well.
    open_log_file(user_log_file());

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
        const auto answer = instance.ask_running_instance_to_show(SINGLE_INSTANCE_ANSWER_BOUND, command_line.protect);
        switch (answer.kind) {
        case SingleInstance::Answer::Kind::shown:
            log_line(QStringLiteral("[Core] Program już działa: pokazano jego okno."));
            return 0;
        case SingleInstance::Answer::Kind::unanswered:
            log_line(QStringLiteral("[Core] Program już działa, ale nie odpowiada: ") + answer.reason);
            return 0;
        case SingleInstance::Answer::Kind::refused:
            // Obeying it could leave the user with no protector at all.
            log_line(QStringLiteral("[Core] Odrzucono gniazdo kolejnych uruchomień: %1; ten start działa dalej.")
                         .arg(answer.reason));
            break;
        }
    }
    instance.on_show_requested = on_tray_show;
    instance.on_protect_requested = start_saved_protection;
    // A logout or Ctrl-C ends the program as "Wyjdź" does, so the lock and the socket go with it.
    watch_exit_signals([](const QString& name) {
        log_line(QStringLiteral("[Core] Otrzymano %1: zamykam program.").arg(name));
        request_exit();
    });

    // Declared after the application, so the loop ends before it.
    LoopThread loop_thread(LOOP_JOIN_BOUND);

    start_window(command_line.protect);
    const int status = application.exec();
    loop_thread.set_exit_status(status);
    return status;
}

} // namespace korvane
