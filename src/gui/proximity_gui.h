#pragma once

#include "common/settings.h"
#include "gui/calibration_window.h"
#include "gui/distance_slider.h"
#include "gui/signal_chart.h"

#include <QDateTime>
#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QVBoxLayout;

namespace korvane::gui {

// What the window shows of protection, in one line, for the tray.
struct ProtectionState {
    enum class Look { inactive, protecting, paused, problem };
    Look look = Look::inactive;
    QString text;

    bool operator==(const ProtectionState&) const = default;
};

// The ways protection can be compromised. Each is one episode from the
// moment it happens until it is over: the scan delivers reports again, a
// lock succeeds, protection starts; its repeats in between are the same one.
enum class Problem { scan_lost, lock_failed, start_failed };

// The program's main window: device choice, threshold, delay, the protection
// toggle and the live signal. It knows nothing of Bluetooth: it calls the
// callbacks it was given and offers the operations below, all on the GUI
// thread.
//
// The window owns itself once shown: force_close() destroys it (deleteLater),
// so hold it in a QPointer.
class ProximityGUI : public QWidget {
    Q_OBJECT

public:
    // The settings a start (or a change while protecting) runs with, as the
    // window shows them: an address is the paired device's radio to follow
    // instead of the name, idle seconds the idle option.
    using StartCallback = std::function<void(const Settings& settings)>;
    using StopCallback = std::function<void()>;
    using ScanCallback = std::function<void()>;
    using CalibrateCallback = std::function<void(const QString& target)>;
    // Registers (true) or removes (false) the start at login; the failure's text.
    using LoginStartCallback = std::function<std::optional<QString>(bool enabled)>;

    static constexpr int WIDTH = 430;
    static constexpr int HEIGHT = 620;

    ProximityGUI(StartCallback start_callback, StopCallback stop_callback, ScanCallback scan_callback,
                 CalibrateCallback calibrate_callback = {});
    ~ProximityGUI() override;

    void update_devices_list(const QStringList& devices);
    // The paired devices a scan found, by name, with their radio: choosing one
    // offers to follow it by that radio alone.
    void update_paired_devices(const QHash<QString, QString>& address_by_name);
    void update_live_status(double smoothed, int current, bool is_locked);
    // Keep a live report or a lock for the signal chart, shown or not; `at`
    // is when it was made, in seconds of monotonic_seconds().
    void record_signal(double at, double smoothed, int current, double threshold);
    void record_lock(double at, bool dead_loop);
    // Opens the signal chart window, or brings it to the front.
    void show_signal_chart();
    // What the chart shows when opened.
    const SignalHistory& signal_history() const { return _signal_history; }
    // What the window warns of now: 0 while it shows no shared name.
    int shared_name_devices() const { return _shared_name_devices; }
    void _toggle_protection();
    // Shows `settings` (as the reader gives them, within their ranges): an
    // empty target leaves the device field as it is, and an address counts
    // only with a target.
    void apply_settings(const Settings& settings);
    void finish_calibration(bool success, std::optional<double> new_threshold = std::nullopt,
                            const QString& message = {});
    // Protection could not start: back to inactive without calling stop.
    void protection_failed(const QString& error);
    // The Bluetooth scan broke while protecting; protection stays on.
    void scan_lost(const QString& error);
    // A start nobody may be watching (the login entry) found no Bluetooth
    // adapter: protection stays on and waits for one, guarding nothing yet.
    void waiting_for_adapter();
    // The adapter it waited for is there: protection starts.
    void adapter_found();
    // A lock was due and did not happen; protection stays on. The reason is
    // already in the log, so the window says only that, and when: under the
    // live values until a lock succeeds or protection stops.
    void lock_failed();
    // Protection stops for `length` while keeping its settings (only while
    // protecting): the window shows until when, by the wall clock, and the
    // toggle starts protection anew. When the time is up, protection goes on
    // through resume_callback.
    void pause_protection(std::chrono::milliseconds length);
    bool is_paused() const { return _paused_until.has_value(); }
    // Ends a pause without protection: as stopping it.
    void end_pause();
    // Ends a pause at once, protection going on with the paused settings, as
    // when its time is up; or ends a hold of weak-signal locks early.
    void resume_from_pause();
    // The user answered the warning before a weak-signal lock (only while
    // protecting): weak-signal locks are held off for `length` through
    // hold_callback, shown like a pause with its end by the wall clock, while
    // protection goes on. Stopping, pausing or restarting protection drops it.
    void hold_weak_locks(std::chrono::milliseconds length);
    bool weak_locks_held() const { return _held_until.has_value(); }
    // Whether "Nie blokuj, gdy używam komputera" can work here; without a
    // source of input idle time it is shown disabled, the reason in its tooltip.
    void set_idle_wait_available(bool available, const QString& reason);
    // A weak-signal lock is due and waits for the computer to go unused, or no longer.
    void waiting_for_idle(bool waiting);
    ProtectionState protection_state() const;
    // A device scan could not run: the reason beside the device section's
    // title until the next scan.
    void device_scan_failed(const QString& error);
    // Starting protection could not save the settings (the reason is in the
    // log): a warning under the toggle until the next start.
    void settings_not_saved();
    // How many devices advertise the followed name at once, 0 once only one
    // is heard again: a warning beside the device section's title while
    // protection is on, since the lock cannot tell the devices apart.
    void shared_name_heard(int devices);
    // Destroys the window; its destruction ends the application's main loop.
    void force_close();

    // Whether the combo box names a device that protection can follow.
    bool device_chosen() const;
    // The paired radio the next start or calibration follows instead of the
    // name, or empty for the name.
    QString followed_address() const;
    // Whether a calibration's walk is under way: its answer has not come yet.
    bool calibrating() const;
    // Runs `start` once the calibration under way has ended and its result
    // is shown, so that a start asked for meanwhile runs no scanner beside
    // the walk's.
    void after_calibration(std::function<void()> start);
    // Shows whether a start at login is registered, without changing it.
    void set_login_start_checked(bool registered);

    // While protection runs or is paused, a threshold or delay the user sets
    // (the sliders, a calibration) goes to it at once, with the protected
    // device's name: a changed name counts from the next start. Absent: the
    // change waits for the next start.
    StartCallback settings_callback;
    // Absent: the login checkbox changes nothing but itself.
    LoginStartCallback login_start_callback;
    // Whether protection runs; the tray's menu and the close button read it.
    bool is_active = false;
    std::function<void()> on_hide_callback;
    // A pause stops protection through pause_callback and, when it is over,
    // starts it again with the same settings through resume_callback.
    std::function<void()> pause_callback;
    std::function<void()> resume_callback;
    // A hold of weak-signal locks begins for a length, or ends before its time.
    std::function<void(std::chrono::milliseconds length)> hold_callback;
    std::function<void()> release_callback;
    // The time a pause shows as its end.
    std::function<QDateTime()> wall_clock = &QDateTime::currentDateTime;
    // Called whenever protection_state() changes.
    std::function<void(const ProtectionState&)> on_state_changed;
    // Called when a problem's episode begins.
    std::function<void(Problem, const QString& text)> on_problem_began;
    // The pauses handed to every calibration window.
    CalibrationIntervals calibration_intervals;
    // The user left the calibration window before its result: the walk is
    // to end as a failure. Its answer still comes through finish_calibration,
    // which then sets nothing but the buttons.
    std::function<void()> abort_calibration_callback;
    // The signal chart's clock, the one the reports are stamped with; empty
    // for monotonic_seconds(). Set before the chart is first opened.
    SignalChart::Clock signal_chart_clock;

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The warning's whole text for that many devices.
    static QString shared_name_warning(int devices);
    // What the close button does: hide through on_hide_callback, else force_close.
    void on_closing();
    void _update_rssi_label(double value);
    void _update_time_label(double value);
    void _on_scan_click();
    void _on_calibrate_click();
    void _on_login_start_click(bool checked);
    void _load_icons();
    // The window's column, top to bottom: one builder per card or row.
    void _build(QVBoxLayout* column);
    void _build_header(QVBoxLayout* column);
    void _build_device_card(QVBoxLayout* column);
    void _build_threshold_card(QVBoxLayout* column);
    void _build_delay_card(QVBoxLayout* column);
    void _build_idle_wait_option(QLabel* delay_title);
    void _build_status_card(QVBoxLayout* column);
    // The toggle and the warning under it.
    void _build_toggle(QVBoxLayout* column);
    void _build_login_start(QVBoxLayout* column);
    QLabel* _section(QVBoxLayout* layout, const QString& title);
    // The name is the card's object name, which its style sheet selects.
    QFrame* _card(QVBoxLayout* layout, const QString& name, QVBoxLayout*& inside);
    void _set_live_status(const QString& text, const char* colour);
    // Tells a screen reader of an event once, whatever the status line shows.
    void _announce(const QString& text);
    QString _hold_text() const;
    // Sets is_active, the toggle's look, and drops the shared-name warning; publishes nothing.
    void _set_active(bool active);
    void _set_toggle_look(bool active);
    // The device names to choose from, and the one shown in the field.
    void _set_choices(const QStringList& choices, const QString& text);
    // The device the field names: a choice's own name, else the typed text.
    QString _chosen_name() const;
    // Shows the follow-by-address box while the chosen device is a paired one.
    void _refresh_follow_address();
    // The idle option as a start or a change of settings passes it on, also while it is shown disabled.
    std::optional<int> _idle_seconds_chosen() const;
    void _set_calibration_buttons_enabled(bool enabled);
    void _on_calibration_given_up();
    void _on_calibration_left();
    void _show_shared_name(int devices);
    void _on_pause_over();
    // Forgets a pause; protection is started or stopped by the caller.
    void _drop_pause();
    void _show_resume(bool shown);
    // Forgets a hold; ending it in the scanner is the caller's.
    void _drop_hold();
    void _end_hold();
    void _clear_problems();
    // Beside the device section's title: that the field's name counts from
    // the next start, else why the last scan could not run.
    void _update_device_note();
    // Hands a changed threshold, delay or idle option to the protection that runs.
    void _retune_protection();
    void _take_focus_from_the_device_field();
    // The failed lock's line, shown while its episode runs.
    void _show_lock_failure();
    void _begin_problem(std::optional<QString>& slot, Problem problem, const QString& text);
    void _publish_state();

    StartCallback start_callback;
    StopCallback stop_callback;
    ScanCallback scan_callback;
    CalibrateCallback calibrate_callback;

    QFrame* main = nullptr;
    std::optional<QIcon> _icon_img;
    QComboBox* device_combo = nullptr;
    QPushButton* btn_scan = nullptr;
    QLabel* lbl_rssi = nullptr;
    DistanceSlider* slider_rssi = nullptr;
    QPushButton* btn_calibrate = nullptr;
    QLabel* lbl_calibrate_status = nullptr;
    QLabel* lbl_time = nullptr;
    QSlider* slider_time = nullptr;
    QFrame* card_status = nullptr; // a click opens the signal chart
    QLabel* lbl_live_rssi = nullptr;
    // Beside the paused status, shown only while paused.
    QPushButton* btn_resume = nullptr;
    // Inside the status line: the last event _announce told of.
    QPointer<QWidget> status_announcement;
    // Under the live values in the status card while a lock has failed.
    QLabel* lbl_lock_failed = nullptr;
    QPushButton* btn_toggle = nullptr;
    QLabel* lbl_save_warning = nullptr;
    // Inside the device section's title, at its right end; hidden until a
    // shared name is heard.
    QLabel* lbl_shared_name = nullptr;
    // In the same place, while no shared name is warned of.
    QLabel* lbl_device_note = nullptr;
    // Ends a pause; monotonic and precise, so the pause lasts its length.
    QTimer* pause_timer = nullptr;
    // Ends a hold of weak-signal locks, as pause_timer a pause.
    QTimer* hold_timer = nullptr;
    // Under the device field, shown only while a paired device is chosen.
    QCheckBox* chk_follow_address = nullptr;
    QWidget* follow_row = nullptr;
    QHBoxLayout* device_row_layout = nullptr;
    // Beside the delay's title.
    QCheckBox* chk_idle_wait = nullptr;
    QCheckBox* chk_login_start = nullptr;
    QLabel* lbl_login_start_status = nullptr;
    // The last calibration window opened; null once it has closed.
    QPointer<CalibrationWindow> _calib_window;
    // The last minute of reports and locks; the chart is made when first
    // opened and goes with this window.
    SignalHistory _signal_history;
    std::unique_ptr<SignalChart> _signal_chart;

    bool _force_closing = false;
    std::function<void()> _after_calibration;
    // Left by the user and not yet answered: the answer sets no threshold.
    bool _calibration_left = false;
    bool _waiting_for_adapter = false;
    int _shared_name_devices = 0;
    // The paired devices heard or saved, by name: their radio in the settings' form.
    QHash<QString, QString> _paired_addresses;
    std::optional<QDateTime> _paused_until;
    // What protection runs with, as far as the window knows.
    Settings _protected;
    // Why the last device scan could not run; empty once another begins.
    std::optional<QString> _scan_failure;
    std::optional<QDateTime> _held_until;
    bool _waiting_for_idle = false;
    // The live values last reported, which a wait for idleness covers.
    QString _live_values_text;
    // What the live values would show during a hold, for when it ends.
    QString _live_text_held;
    // The problems whose episode runs, with their text.
    std::optional<QString> _scan_problem;
    std::optional<QString> _lock_problem;
    std::optional<QString> _start_problem;
    QTime _lock_failed_at;
    ProtectionState _published_state;
};

} // namespace korvane::gui
