#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QProgressBar;

namespace korvane::gui {

// The pauses of the calibration window, in milliseconds; tests shrink them.
// Each runs on a precise timer: a coarse one may end up to 5 % early, so that
// the measurement's result could arrive before the countdown reaches 0.
struct CalibrationIntervals {
    int tick_ms = 1000;           // between two countdown digits
    int success_close_ms = 2200;  // success shown before the window closes
    int failure_close_ms = 3000;  // failure shown before the window closes
    int give_up_ms = 10000;       // waiting at 0 before giving up on the result
};

// Modal window that counts down the calibration walk, waits for the
// measurement and shows its result, then closes itself. Esc or the close
// button close it at once, and leave the walk if no result is in yet.
class CalibrationWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int COUNTDOWN_SECONDS = 5;
    static constexpr int WIDTH = 380;
    static constexpr int HEIGHT = 320;

    // Builds and shows the window centred on parent, and starts counting.
    CalibrationWindow(QWidget* parent, const QString& target_name, CalibrationIntervals intervals = {});

    void show_success(int threshold_dbm);
    // An empty message shows the window's own failure text.
    void show_failure(const QString& message = {});

    // Called when the window gives up waiting, after it shows the failure.
    std::function<void()> on_give_up;
    // Called when the user closes the window before a result: the walk is left.
    std::function<void()> on_leave;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The countdown step, run at opening and then once per tick.
    void _tick();
    // Releases the modal grab and destroys the window; safe to call twice.
    void _safe_close();
    void _give_up();
    void _show_result(const char* frame_bg, const char* accent, const QString& icon, const QString& title,
                      const QString& instruction, const QString& mark, int progress_percent, int close_after_ms);

    int _remaining = COUNTDOWN_SECONDS;
    bool _finished = false;
    QFrame* main_frame = nullptr;
    QLabel* lbl_icon = nullptr;
    QLabel* lbl_title = nullptr;
    QLabel* lbl_instruction = nullptr;
    QLabel* lbl_countdown = nullptr;
    QProgressBar* progress = nullptr;
    CalibrationIntervals _intervals;
    bool _closing = false;
};

} // namespace korvane::gui
