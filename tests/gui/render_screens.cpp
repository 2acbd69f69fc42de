// Renders the windows in their main states to PNG files, for the README and
// for checking the look by eye. Usage: korvane_render_screens <output folder>

#include "gui/about_dialog.h"
#include "gui/calibration_window.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "gui/signal_chart.h"
#include "main/desktop/tray.h"
#include "support/gui_widgets.h"
#include "support/timer_probe.h"

#include "gui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDir>
#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

using korvane::gui::CalibrationIntervals;
using korvane::gui::CalibrationWindow;
using korvane::gui::DistanceSlider;
using korvane::gui::ProximityGUI;
namespace ui = korvane::test::ui;

namespace {

bool save(QWidget* widget, const QDir& folder, const QString& name)
{
    QCoreApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool save_image(const QImage& image, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The tray icon's looks (inactive, protecting, paused, a problem) at the sizes
// trays draw, on a dark and a light panel: logo.png above, the drawn picture below.
QImage tray_icon_sheet(const QList<QImage>& pictures)
{
    using Look = korvane::gui::ProtectionState::Look;
    const Look looks[] = {Look::inactive, Look::protecting, Look::paused, Look::problem};
    const int sides[] = {16, 22, 32, 64};
    constexpr int gap = 8;
    int row_height_sum = 0;
    for (const int side : sides) {
        row_height_sum += side + gap;
    }
    const int panel_width = (64 + gap) * 4 + gap;
    QImage sheet(panel_width * 2, (row_height_sum + gap) * int(pictures.size()), QImage::Format_RGB32);
    QPainter painter(&sheet);
    painter.fillRect(QRect(0, 0, panel_width, sheet.height()), QColor(0x2b, 0x2b, 0x2b));
    painter.fillRect(QRect(panel_width, 0, panel_width, sheet.height()), QColor(0xe8, 0xe8, 0xe8));
    int y = gap;
    for (const QImage& picture : pictures) {
        for (const int side : sides) {
            for (int panel = 0; panel < 2; ++panel) {
                for (int column = 0; column < 4; ++column) {
                    const QIcon icon = korvane::tray_state_icon(picture, looks[column]);
                    const int x = panel * panel_width + gap + column * (64 + gap) + (64 - side) / 2;
                    painter.drawPixmap(x, y, icon.pixmap(side, side));
                }
            }
            y += side + gap;
        }
        y += gap;
    }
    return sheet;
}

QPointer<ProximityGUI> make_window()
{
    auto* window = new ProximityGUI([](const korvane::Settings&) {}, [] {}, [] {}, [](const QString&) {});
    // Nothing in these pictures may move on its own.
    window->calibration_intervals = CalibrationIntervals{3600000, 3600000, 3600000, 3600000};
    window->show();
    return window;
}

// A minute of protection as the loop thread would report it: near the desk,
// a walk away that locks after the 3 s delay, the device switched off (the
// watchdog locks 6 s later) and back again. Reports every half second.
void feed_walk_away(ProximityGUI& window)
{
    constexpr double threshold = -72;
    constexpr double delay = 3;
    // A fixed clock, so that the picture does not change from one run to the next.
    constexpr double now = 1000;
    window.signal_chart_clock = [] { return now; };
    std::optional<double> smoothed;
    std::optional<double> weak_since;
    double last_report = 0;
    for (double ago = 59.5; ago >= 0; ago -= 0.5) {
        const double elapsed = 60 - ago;
        const bool device_off = elapsed >= 40 && elapsed < 50;
        const double at = now - ago;
        if (device_off) {
            if (at - last_report > 6 && at - last_report <= 6.5) {
                window.record_lock(at, true);
            }
            continue;
        }
        // Near: around -55; walking away from 20 s on: down to -86.
        const double level = elapsed < 20 ? -55 : elapsed < 30 ? -55 - (elapsed - 20) * 3.1 : elapsed < 40 ? -86 : -58;
        const int current = int(std::lround(level + 4 * std::sin(elapsed * 2.3) + 2 * std::cos(elapsed * 5.1)));
        smoothed = smoothed ? 0.3 * current + 0.7 * *smoothed : double(current);
        window.record_signal(at, *smoothed, current, threshold);
        last_report = at;
        if (*smoothed < threshold) {
            if (!weak_since) {
                weak_since = at;
            } else if (at - *weak_since >= delay) {
                window.record_lock(at, false);
                weak_since.reset();
            }
        } else {
            weak_since.reset();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = true;

    const QImage logo = korvane::create_tray_image();
    QPointer<ProximityGUI> window = make_window();
    ok &= save(window, folder, QStringLiteral("main_inactive"));

    window->_toggle_protection();
    ok &= save(window, folder, QStringLiteral("main_no_device"));

    window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
    window->apply_settings(korvane::Settings{{}, -72, 3.0});
    window->_toggle_protection();
    window->update_live_status(-63.44, -61, false);
    window->set_login_start_checked(true);
    // The pointer over the walker: halo behind it.
    korvane::gui::testing::hover_to(ui::canvas(*ui::slider_rssi(*window)), {DistanceSlider::x_from_value(-72), 26});
    ok &= save(window, folder, QStringLiteral("main_active"));

    window->update_live_status(0, 0, true);
    ok &= save(window, folder, QStringLiteral("main_locked"));

    // The lock failed; the reports go on beside it.
    window->wall_clock = [] { return QDateTime(QDate(2026, 12, 21), QTime(14, 32)); };
    window->lock_failed();
    window->update_live_status(-81.3, -83, false);
    ok &= save(window, folder, QStringLiteral("main_lock_failed"));

    window->pause_callback = [] {};
    window->resume_callback = [] {};
    window->wall_clock = [] { return QDateTime(QDate(2026, 12, 21), QTime(13, 50)); };
    window->pause_protection(std::chrono::minutes(15));
    ok &= save(window, folder, QStringLiteral("main_paused"));
    // Protecting again, with weak-signal locks held off by "Jestem tu", then
    // locked, for the screens that follow.
    window->_toggle_protection();
    window->hold_callback = [](std::chrono::milliseconds) {};
    window->release_callback = [] {};
    window->update_live_status(-74.2, -77, false);
    // With the idle option, a due lock waits while the computer is in use.
    ui::chk_idle_wait(*window)->setChecked(true);
    window->waiting_for_idle(true);
    ok &= save(window, folder, QStringLiteral("main_idle_wait"));
    ui::chk_idle_wait(*window)->setChecked(false);
    window->hold_weak_locks(std::chrono::minutes(5));
    ok &= save(window, folder, QStringLiteral("main_held"));
    window->resume_from_pause();
    window->update_live_status(0, 0, true);

    ui::btn_calibrate(*window)->click();
    CalibrationWindow* calibration = ui::calibration_window(*window);
    // The countdown's steps through its own timer: two, then the rest to the wait.
    const int tick_ms = window->calibration_intervals.tick_ms;
    int step = 0;
    for (; step < 2; ++step) {
        korvane::test::fire_single_shot_timers(tick_ms);
    }
    ok &= save(calibration, folder, QStringLiteral("calibration_counting"));
    for (; step < CalibrationWindow::COUNTDOWN_SECONDS; ++step) {
        korvane::test::fire_single_shot_timers(tick_ms);
    }
    ok &= save(calibration, folder, QStringLiteral("calibration_waiting"));
    window->finish_calibration(true, -74.0, QString());
    ok &= save(calibration, folder, QStringLiteral("calibration_success"));
    ok &= save(window, folder, QStringLiteral("main_calibrated"));

    ui::btn_calibrate(*window)->click();
    window->finish_calibration(false, std::nullopt, QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
    ok &= save(ui::calibration_window(*window), folder, QStringLiteral("calibration_failure"));
    ui::calibration_window(*window)->close();

    window->login_start_callback = [](bool) {
        return std::optional<QString>(QStringLiteral(
            "Nie udało się wyłączyć startu po zalogowaniu: Permission denied"));
    };
    ui::chk_login_start(*window)->click();
    ok &= save(window, folder, QStringLiteral("main_login_start_failed"));
    // A later click that works clears the failure; the box goes back to ticked for the next screens.
    window->login_start_callback = [](bool) { return std::optional<QString>(); };
    ui::chk_login_start(*window)->click();
    window->set_login_start_checked(true);

    // The longest of the program's Bluetooth texts, as a refused scan shows it.
    window->scan_lost(QStringLiteral("BlueZ odmawia skanowania, ponawiam próby"));
    ok &= save(window, folder, QStringLiteral("main_bluetooth_error"));

    // A login start that waits for its adapter.
    window->waiting_for_adapter();
    ok &= save(window, folder, QStringLiteral("main_waiting_for_adapter"));

    window->update_live_status(-63.44, -61, false);
    window->settings_not_saved();
    ok &= save(window, folder, QStringLiteral("main_settings_not_saved"));

    window->_toggle_protection();
    window->_toggle_protection();
    window->update_live_status(-58.2, -57, false);
    window->shared_name_heard(2);
    ok &= save(window, folder, QStringLiteral("main_shared_name"));

    // Another device typed in while protecting counts from the next start.
    window->shared_name_heard(0);
    ui::device_combo(*window)->setEditText(QStringLiteral("Opaska Ani"));
    ok &= save(window, folder, QStringLiteral("main_name_changed"));

    // A device scan that could not run, protection off.
    window->_toggle_protection();
    window->device_scan_failed(QStringLiteral("usługa BlueZ nie działa"));
    window->update_devices_list({});
    ok &= save(window, folder, QStringLiteral("main_scan_failed"));

    // A paired phone chosen: the box under the field, which the warning points at.
    window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
    window->update_paired_devices({{QStringLiteral("Łukasz – Pixel 8"), QStringLiteral("AA:BB:CC:DD:EE:0F")}});
    ui::device_combo(*window)->setCurrentText(QStringLiteral("Łukasz – Pixel 8"));
    window->_toggle_protection();
    window->update_live_status(-58.2, -57, false);
    window->shared_name_heard(2);
    ok &= save(window, folder, QStringLiteral("main_shared_name_paired"));

    feed_walk_away(*window);
    window->show_signal_chart();
    ok &= save(ui::signal_chart(), folder, QStringLiteral("signal_chart"));

    korvane::gui::show_about(*window, {QStringLiteral("0.1.0"), QStringLiteral("/home/ania/.config/korvane"),
                                       QStringLiteral("/home/ania/.local/state/korvane/korvane.log"),
                                       QStringLiteral("/usr/share/doc/korvane/LICENSE")});
    ok &= save(window->findChild<korvane::gui::AboutDialog*>(), folder, QStringLiteral("about"));

    window->force_close();

    // Without the pictures the slider draws emoji glyphs instead.
    const QTemporaryDir no_pictures;
    korvane::gui::set_resource_dir(no_pictures.path());
    QPointer<ProximityGUI> fallback = make_window();
    korvane::gui::testing::hover_to(ui::canvas(*ui::slider_rssi(*fallback)), {209, 26});
    ok &= save(fallback, folder, QStringLiteral("main_without_pictures"));
    ok &= save_image(tray_icon_sheet({logo, korvane::create_tray_image()}), folder, QStringLiteral("tray_icons"));
    fallback->force_close();
    return ok ? 0 : 1;
}
