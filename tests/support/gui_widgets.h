/*
 * Gives tests typed access to widgets and timers in the window they drive. The accessors that take
 * a name go through child(), so they hand back a live object or end the process.
 * calibration_window() and signal_chart() search by type instead and return null when there is
 * none. No result is kept between calls, and the pointers stay owned by the object tree, so one
 * must not be used after its window is deleted.
 */
#pragma once

// The windows' widgets, found by their object names as a user's tools find
// them, so tests drive a window through its widgets and not its members.

#include "gui/calibration_window.h"
#include "gui/distance_slider.h"
#include "gui/proximity_gui.h"
#include "gui/signal_chart.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

namespace korvane::test {

// The child of `root` of that type and name; a missing one ends the test run
// at once, naming what is missing.
template <typename T>
T* child(const QObject& root, const char* name)
{
    // The search covers the whole subtree below the root, hidden widgets included, but not the
    // root itself. Type and name must both match: a QLabel named "btn_scan" is not found when a
    // QPushButton is asked for.
    T* found = root.findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) {
        // qFatal ends the process, so callers dereference the result without a null check.
        qFatal("%s has no %s named %s", root.metaObject()->className(), T::staticMetaObject.className(), name);
    }
    return found;
}

namespace ui {

// The main window's.
inline QFrame* main(const QObject& window) { return child<QFrame>(window, "main"); }
inline QComboBox* device_combo(const QObject& window) { return child<QComboBox>(window, "device_combo"); }
inline QPushButton* btn_scan(const QObject& window) { return child<QPushButton>(window, "btn_scan"); }
inline QLabel* lbl_rssi(const QObject& window) { return child<QLabel>(window, "lbl_rssi"); }
// The result can serve as the root for canvas(), which keeps that search inside this one slider.
inline gui::DistanceSlider* slider_rssi(const QObject& window)
{
    return child<gui::DistanceSlider>(window, "slider_rssi");
}
inline QPushButton* btn_calibrate(const QObject& window) { return child<QPushButton>(window, "btn_calibrate"); }
inline QLabel* lbl_calibrate_status(const QObject& window) { return child<QLabel>(window, "lbl_calibrate_status"); }
inline QLabel* lbl_time(const QObject& window) { return child<QLabel>(window, "lbl_time"); }
inline QSlider* slider_time(const QObject& window) { return child<QSlider>(window, "slider_time"); }
inline QFrame* card_status(const QObject& window) { return child<QFrame>(window, "card_status"); }
inline QLabel* lbl_live_rssi(const QObject& window) { return child<QLabel>(window, "lbl_live_rssi"); }
inline QLabel* lbl_lock_failed(const QObject& window) { return child<QLabel>(window, "lbl_lock_failed"); }
inline QPushButton* btn_toggle(const QObject& window) { return child<QPushButton>(window, "btn_toggle"); }
inline QPushButton* btn_resume(const QObject& window) { return child<QPushButton>(window, "btn_resume"); }
inline QLabel* lbl_save_warning(const QObject& window) { return child<QLabel>(window, "lbl_save_warning"); }
inline QLabel* lbl_shared_name(const QObject& window) { return child<QLabel>(window, "lbl_shared_name"); }
inline QLabel* lbl_device_note(const QObject& window) { return child<QLabel>(window, "lbl_device_note"); }
// A timer is no widget but is still a QObject, so child() finds it as long as it has the window
// among its ancestors.
inline QTimer* pause_timer(const QObject& window) { return child<QTimer>(window, "pause_timer"); }
inline QTimer* hold_timer(const QObject& window) { return child<QTimer>(window, "hold_timer"); }
inline QCheckBox* chk_follow_address(const QObject& window)
{
    return child<QCheckBox>(window, "chk_follow_address");
}
inline QCheckBox* chk_login_start(const QObject& window) { return child<QCheckBox>(window, "chk_login_start"); }
inline QCheckBox* chk_idle_wait(const QObject& window) { return child<QCheckBox>(window, "chk_idle_wait"); }
inline QLabel* lbl_login_start_status(const QObject& window)
{
    return child<QLabel>(window, "lbl_login_start_status");
}

// The calibration window the main window opened last, while it exists.
inline gui::CalibrationWindow* calibration_window(const QObject& window)
{
    // Children are listed in the order they were added, so the last one is the newest. A window
    // that was closed but not yet deleted still counts.
    const auto opened = window.findChildren<gui::CalibrationWindow*>(Qt::FindDirectChildrenOnly);
    return opened.isEmpty() ? nullptr : opened.last();
}

// The signal chart window, once one was opened.
inline gui::SignalChart* signal_chart()
{
    // The chart is looked for among the application's top-level widgets, so no parent window is
    // needed. Hidden ones are listed too, so a result does not prove that the chart is on screen.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* chart = qobject_cast<gui::SignalChart*>(window)) {
            return chart;
        }
    }
    return nullptr;
}

// The calibration window's.
inline QFrame* main_frame(const QObject& window) { return child<QFrame>(window, "main_frame"); }
// Pass the calibration window itself, after checking calibration_window() for null. A search from
// the main window would also descend into its calibration windows, and with two of them it could
// pick the older.
inline QLabel* lbl_icon(const QObject& window) { return child<QLabel>(window, "lbl_icon"); }
inline QLabel* lbl_title(const QObject& window) { return child<QLabel>(window, "lbl_title"); }
inline QLabel* lbl_instruction(const QObject& window) { return child<QLabel>(window, "lbl_instruction"); }
inline QLabel* lbl_countdown(const QObject& window) { return child<QLabel>(window, "lbl_countdown"); }
inline QProgressBar* progress(const QObject& window) { return child<QProgressBar>(window, "progress"); }

// The distance slider's drawing area.
inline QWidget* canvas(const QObject& slider) { return child<QWidget>(slider, "canvas"); }

} // namespace ui

} // namespace korvane::test
