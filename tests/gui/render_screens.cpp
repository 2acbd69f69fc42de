// Renders the windows in their main states to PNG files, for the README and
// for checking the look by eye. Usage: korvane_render_screens <output folder>

#include "gui/calibration_window.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDir>
#include <QPointer>
#include <QSlider>
#include <QTemporaryDir>

#include <cstdio>

using korvane::gui::CalibrationIntervals;
using korvane::gui::CalibrationWindow;
using korvane::gui::ProximityGUI;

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

QPointer<ProximityGUI> make_window()
{
    auto* window = new ProximityGUI([](const QString&, int, double) {}, [] {}, [] {}, [](const QString&) {});
    // Nothing in these pictures may move on its own.
    window->calibration_intervals = CalibrationIntervals{3600000, 3600000, 3600000, 3600000};
    window->show();
    return window;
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

    QPointer<ProximityGUI> window = make_window();
    ok &= save(window, folder, QStringLiteral("main_inactive"));

    window->_toggle_protection();
    ok &= save(window, folder, QStringLiteral("main_no_device"));

    window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
    window->slider_rssi->set(-72);
    window->_update_rssi_label(-72);
    window->slider_time->setValue(3);
    window->_update_time_label(3);
    window->_toggle_protection();
    window->update_live_status(-63.44, -61, false);
    // The pointer over the walker: halo behind it.
    window->slider_rssi->_on_motion({window->slider_rssi->x_from_value(-72), 26});
    ok &= save(window, folder, QStringLiteral("main_active"));

    window->update_live_status(0, 0, true);
    ok &= save(window, folder, QStringLiteral("main_locked"));

    window->lock_failed();
    ok &= save(window, folder, QStringLiteral("main_lock_failed"));
    window->update_live_status(0, 0, true);

    window->_on_calibrate_click();
    CalibrationWindow* calibration = window->_calib_window;
    calibration->_tick();
    calibration->_tick();
    ok &= save(calibration, folder, QStringLiteral("calibration_counting"));
    while (calibration->_remaining >= 0 && calibration->lbl_countdown->text() != QStringLiteral("0")) {
        calibration->_tick();
    }
    ok &= save(calibration, folder, QStringLiteral("calibration_waiting"));
    window->finish_calibration(true, -74.0, QString());
    ok &= save(calibration, folder, QStringLiteral("calibration_success"));
    ok &= save(window, folder, QStringLiteral("main_calibrated"));

    window->_on_calibrate_click();
    window->finish_calibration(false, std::nullopt, QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
    ok &= save(window->_calib_window, folder, QStringLiteral("calibration_failure"));

    // Qt's longest Bluetooth error in Polish, as a lost scan shows it.
    window->scan_lost(QStringLiteral("Brak dostępu do adaptera podczas wykrywania serwisów"));
    ok &= save(window, folder, QStringLiteral("main_bluetooth_error"));

    window->update_live_status(-63.44, -61, false);
    window->settings_not_saved();
    ok &= save(window, folder, QStringLiteral("main_settings_not_saved"));

    window->force_close();

    // Without the pictures the slider draws emoji glyphs instead.
    const QTemporaryDir no_pictures;
    korvane::gui::set_resource_dir(no_pictures.path());
    QPointer<ProximityGUI> fallback = make_window();
    fallback->slider_rssi->_on_motion({209, 26});
    ok &= save(fallback, folder, QStringLiteral("main_without_pictures"));
    fallback->force_close();
    return ok ? 0 : 1;
}
