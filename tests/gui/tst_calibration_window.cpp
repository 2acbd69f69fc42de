/*
 * Exercises the calibration walk from countdown to success, failure, giving up or leaving early,
 * both in a window built directly and in one opened from the main window. A new main window is
 * made for each test, and its calibrate callback only records the target, so the test itself plays
 * the core and delivers the answer through finish_calibration(). Windows built directly get their
 * result from show_success() or show_failure(). Time is steered by the intervals: with the frozen
 * set, steps happen when tick() fires them, while other tests shorten a pause and let the event
 * loop run it out. The checks then read texts, values and painted colours from the widgets, and a
 * guarded pointer that turns null shows that a window has gone.
 */
#include "gui/calibration_window.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"
#include "support/timer_probe.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

using korvane::gui::CalibrationIntervals;
using korvane::gui::CalibrationWindow;
using korvane::gui::ProximityGUI;
using namespace korvane::gui::testing;
namespace theme = korvane::gui;
namespace ui = korvane::test::ui;

namespace {

// Long enough that no timer fires during a test that does not wait for it;
// each pause its own length, so a test can fire one kind.
constexpr CalibrationIntervals FROZEN{3600000, 3600001, 3600002, 3600003};
// Short pauses for tests that wait until the window closes by itself. The longest, 40 ms, ends far
// inside the five seconds a QTRY macro waits by default.
constexpr CalibrationIntervals FAST{5, 20, 30, 40};

// The frame's own colour, below everything it holds.
QColor frame_colour(CalibrationWindow* window)
{
    // Samples the middle column four pixels above the lower edge: in a frame of 348 by 288 that is
    // the point (174, 284).
    QFrame* frame = ui::main_frame(*window);
    return painted_colour(frame, {frame->width() / 2, frame->height() - 4});
}

QColor bar_colour(CalibrationWindow* window)
{
    // The point lies at half the height of the 8 pixel bar, close to its left end. It shows the
    // fill colour only while the bar has some fill, so callers sample it when the bar is full.
    return painted_colour(ui::progress(*window), {4, 4});
}

void destroy_deferred()
{
    // An object released with deleteLater() lives until its deferred delete event is delivered,
    // which a test that does not return to the event loop would not see. Naming the event type,
    // with no receiver given, delivers the pending ones for all objects now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The countdown's next step now, through its own timer.
void tick(const CalibrationIntervals& intervals)
{
    // Timers are picked by their length, so the intervals passed in must hold the same tick_ms as
    // those the window was built with.
    korvane::test::fire_single_shot_timers(intervals.tick_ms);
}

} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test function and each
// of its data rows, so no test inherits a slider value, status text or open window from another.
class CalibrationWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _resources;
    // Guarded, because exit_during_the_walk() deletes the main window itself; the pointer is then
    // null by the time cleanup() runs.
    QPointer<ProximityGUI> _window;
    // Targets handed to the calibrate callback, in call order. An empty list proves that no
    // calibration was asked for.
    QStringList _calibrations;

    // Takes the user's route: types the target into the combo box and clicks the button. Returns
    // null when no window opened, as for a text that names no device. The window stays in its walk
    // until the test steps it, closes it or sends a result.
    CalibrationWindow* open_calibration(const QString& target = QStringLiteral("Mi Band 7"))
    {
        ui::device_combo(*_window)->setEditText(target);
        QTest::mouseClick(ui::btn_calibrate(*_window), Qt::LeftButton);
        return ui::calibration_window(*_window);
    }

    bool buttons_enabled() const
    {
        return ui::btn_calibrate(*_window)->isEnabled() && ui::btn_scan(*_window)->isEnabled()
               && ui::btn_toggle(*_window)->isEnabled();
    }

    // Not the negation of buttons_enabled(): with one button out of step both return false, so a
    // mixed state fails whichever of the two a test expects.
    bool buttons_disabled() const
    {
        return !ui::btn_calibrate(*_window)->isEnabled() && !ui::btn_scan(*_window)->isEnabled()
               && !ui::btn_toggle(*_window)->isEnabled();
    }

private slots:
    void initTestCase()
    {
        // Held in a member for the whole run, because a QTemporaryDir removes its directory when
        // it is destroyed.
        _resources = installed_slider_pictures();
    }

    void init()
    {
        _calibrations.clear();
        // The first three callbacks do nothing and the last only notes the target, so a click
        // starts no real work and no result arrives by itself.
        _window = new ProximityGUI([](const korvane::Settings&) {}, [] {}, [] {},
                                   [this](const QString& target) { _calibrations << target; });
        // Must be set before the calibrate button is clicked, since the window opened by that
        // click runs on these intervals. Tests that need another pause replace them before calling
        // open_calibration().
        _window->calibration_intervals = FROZEN;
        _window->show();
    }

    // Also destroys any calibration window still open, as those are children of the main window.
    // Deleting a null pointer does nothing.
    void cleanup() { delete _window; }

    void countdown_sequence()
    {
        CalibrationWindow window(_window, QStringLiteral("Mi Band 7"), FROZEN);
        QCOMPARE(ui::lbl_title(window)->text(), QStringLiteral("Kalibracja w toku…"));
        QCOMPARE(ui::lbl_instruction(window)->text(),
                 QStringLiteral("Odejdź z urządzeniem\n\"Mi Band 7\"\nna odległość ~2 metrów"));
        QList<QPair<QString, double>> shown;
        // Six samples need only five steps: the first is taken before any tick and must already
        // show 5 with a full bar.
        for (int step = 0; step < 6; ++step) {
            if (step > 0) {
                tick(FROZEN);
            }
            shown << qMakePair(ui::lbl_countdown(window)->text(),
                               double(ui::progress(window)->value()) / ui::progress(window)->maximum());
        }
        // The fractions are compared exactly. That works because dividing two whole numbers gives
        // the double nearest to the true quotient, the same one the literal stands for: 4 of 5 or
        // 80 of 100 both equal 0.8. The bar's maximum is therefore free to change.
        const QList<QPair<QString, double>> expected{
            {QStringLiteral("5"), 1.0}, {QStringLiteral("4"), 0.8}, {QStringLiteral("3"), 0.6},
            {QStringLiteral("2"), 0.4}, {QStringLiteral("1"), 0.2}, {QStringLiteral("0"), 0.0}};
        QCOMPARE(shown, expected);
        QCOMPARE(ui::lbl_title(window)->text(), QStringLiteral("Analizuję sygnał…"));
        QCOMPARE(ui::lbl_instruction(window)->text(), QStringLiteral("Proszę czekać"));
        // Still waiting for the result: the give-up pause runs.
        QCOMPARE(korvane::test::single_shot_timer_types(FROZEN.give_up_ms).size(), 1);
    }

    void countdown_runs_on_its_timer()
    {
        CalibrationIntervals intervals = FROZEN;
        // Only the step is shortened. The give-up pause stays frozen, so the window remains in its
        // waiting state after reaching 0.
        intervals.tick_ms = 5;
        QPointer<CalibrationWindow> window = new CalibrationWindow(_window, QStringLiteral("A"), intervals);
        QStringList digits{ui::lbl_countdown(*window)->text()};
        // The label is read at the moment the bar moves, so this relies on the digit being set
        // before the bar's value. In the other order the list would read 5, 5, 4, 3, 2, 1 and the
        // comparison would fail.
        connect(ui::progress(*window), &QProgressBar::valueChanged, this,
                [&] { digits << ui::lbl_countdown(*window)->text(); });
        QTRY_COMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("0"));
        QCOMPARE(digits, (QStringList{QStringLiteral("5"), QStringLiteral("4"), QStringLiteral("3"),
                                      QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("0")}));
        // Time for six more steps of 5 ms. A countdown that went on past 0 would have the chance
        // to show itself here.
        QTest::qWait(30);
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Analizuję sygnał…"));
        delete window;
    }

    void window_geometry_and_modality()
    {
        // A position away from the origin, so that the check below proves the window is centred on
        // its parent and not on a fixed point.
        _window->move(100, 50);
        CalibrationWindow window(_window, QStringLiteral("A"), FROZEN);
        QCOMPARE(window.windowTitle(), QStringLiteral("Kalibracja dystansu"));
        QCOMPARE(window.size(), QSize(380, 320));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(window.minimumSize(), window.maximumSize());
        // Centre of the 430 by 620 main window less half the calibration window's size: 100 + 215
        // - 190 = 125 and 50 + 310 - 160 = 200.
        QCOMPARE(window.pos(), QPoint(100 + 430 / 2 - 190, 50 + 620 / 2 - 160));
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        QCOMPARE(window.parentWidget(), _window.data());
        QVERIFY(window.isWindow());
        QVERIFY(window.isVisible());
        QCOMPARE(ui::main_frame(window)->geometry(), QRect(16, 16, 380 - 32, 320 - 32));
        QCOMPARE(ui::progress(window)->size(), QSize(280, 8));
        QCOMPARE(frame_colour(&window), QColor(theme::CARD_BG));
        QCOMPARE(bar_colour(&window), QColor(theme::ACCENT));
        const QRect progress = ui::progress(window)->geometry();
        // bottom() is the last row inside the bar, not the one after it. In a frame 288 high it
        // may be at most 272, which leaves 15 free rows, 273 to 287, under the bar.
        QVERIFY2(progress.bottom() + 15 < ui::main_frame(window)->height(), "the progress bar is clipped");
    }

    // Esc or the close button while the walk runs, or waits for its answer:
    // the window goes at once and the core is told; the answer that follows,
    // whatever it is, enables the buttons and sets no threshold.
    void leaving_the_walk_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::addColumn<int>("ticks");
        QTest::newRow("Esc while counting") << true << 2;
        QTest::newRow("close button while counting") << false << 2;
        // That many steps bring the count to 0, where the window waits for its answer; two steps
        // leave it at 3, still counting.
        QTest::newRow("Esc while waiting for the answer") << true << CalibrationWindow::COUNTDOWN_SECONDS;
        QTest::newRow("close button while waiting for the answer") << false << CalibrationWindow::COUNTDOWN_SECONDS;
    }

    void leaving_the_walk()
    {
        QFETCH(bool, escape);
        QFETCH(int, ticks);
        int left = 0;
        _window->abort_calibration_callback = [&left] { ++left; };
        // A known value that differs from the -50 sent later, so a late measurement that was
        // wrongly applied would show on the slider.
        ui::slider_rssi(*_window)->set(-70);
        QPointer<CalibrationWindow> window = open_calibration();
        for (int step = 0; step < ticks; ++step) {
            tick(FROZEN);
        }
        if (escape) {
            QTest::keyClick(window, Qt::Key_Escape);
        } else {
            // close() returns false if the window refuses the close event, so this also checks
            // that leaving is not blocked.
            QVERIFY(window->close());
        }
        // Without this the window could be closed yet still exist, and the null checks below would
        // fail.
        destroy_deferred();
        QVERIFY(window.isNull());
        QVERIFY(ui::calibration_window(*_window) == nullptr);
        QCOMPARE(left, 1);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("Kalibracja przerwana"));
        QCOMPARE(text_colour(ui::lbl_calibrate_status(*_window)), QColor(theme::DANGER));
        // No second walk until the first has answered.
        QVERIFY(buttons_disabled());

        // A measurement that was on its way when the user left.
        _window->finish_calibration(true, -50.0);
        QVERIFY(buttons_enabled());
        QCOMPARE(ui::slider_rssi(*_window)->get(), -70);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("Kalibracja przerwana"));

        // The next walk's answer counts again.
        open_calibration();
        _window->finish_calibration(true, -61.0);
        QCOMPARE(ui::slider_rssi(*_window)->get(), -61);
        // The second walk ended with an answer and was not left, so the abort callback keeps its
        // single call from the first.
        QCOMPARE(left, 1);
    }

    // The program's exit quits once the main window is destroyed, and a quit
    // closes every window left: a walk's window closed then must not call back
    // into the main window being destroyed.
    void exit_during_the_walk()
    {
        int left = 0;
        _window->abort_calibration_callback = [&left] { ++left; };
        QPointer<CalibrationWindow> window = open_calibration();
        // QObject emits destroyed() from the base destructor: the ProximityGUI part is gone by
        // then, but the child windows are deleted only after the signal. The walk's window is
        // therefore still open for closeAllWindows() to close, which is the moment under test.
        connect(_window, &QObject::destroyed, [] { QApplication::closeAllWindows(); });
        delete _window;
        QVERIFY(window.isNull());
        // The abort callback must stay silent here, although the same close in leaving_the_walk()
        // calls it once.
        QCOMPARE(left, 0);
    }

    // Once the result shows, Esc or the close button only close the window sooner.
    void closing_after_the_result_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Esc") << true;
        QTest::newRow("close button") << false;
    }

    void closing_after_the_result()
    {
        QFETCH(bool, escape);
        int left = 0;
        _window->abort_calibration_callback = [&left] { ++left; };
        QPointer<CalibrationWindow> window = open_calibration();
        _window->finish_calibration(true, -58.0);
        if (escape) {
            QTest::keyClick(window, Qt::Key_Escape);
        } else {
            QVERIFY(window->close());
        }
        destroy_deferred();
        QVERIFY(window.isNull());
        // The answer had already ended the walk, so closing the window is no abort and must not be
        // reported as one.
        QCOMPARE(left, 0);
        QCOMPARE(ui::slider_rssi(*_window)->get(), -58);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("✓  Próg: -58 dBm"));
        // The closing pause finds nothing left to close.
        korvane::test::fire_single_shot_timers(FROZEN.success_close_ms);
    }

    void success_look_then_closes()
    {
        QPointer<CalibrationWindow> window = new CalibrationWindow(_window, QStringLiteral("A"), FAST);
        window->show_success(-74);
        // The countdown has stopped: its next step changes nothing.
        tick(FAST);
        QCOMPARE(ui::lbl_icon(*window)->text(), QStringLiteral("✅"));
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Kalibracja zakończona!"));
        QCOMPARE(text_colour(ui::lbl_title(*window)), QColor(theme::SUCCESS));
        QCOMPARE(ui::lbl_instruction(*window)->text(), QStringLiteral("Nowy próg czułości: -74 dBm"));
        QCOMPARE(text_colour(ui::lbl_instruction(*window)), QColor(theme::TEXT_PRIMARY));
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("✓"));
        QCOMPARE(text_colour(ui::lbl_countdown(*window)), QColor(theme::SUCCESS));
        QCOMPARE(ui::progress(*window)->value(), ui::progress(*window)->maximum());
        QCOMPARE(bar_colour(window), QColor(theme::SUCCESS));
        QCOMPARE(frame_colour(window), QColor(theme::CALIBRATION_SUCCESS_BG));
        // This wait spins the event loop, so the closing pause runs out on its real timer and the
        // window deletes itself.
        QTRY_VERIFY(window.isNull());
    }

    void failure_look_then_closes_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // An empty message makes the window fall back to its own text, so a failure is not shown
        // without a reason.
        QTest::newRow("own text for an empty message") << QString()
                                                       << QStringLiteral("Nie udało się zebrać próbek sygnału");
        QTest::newRow("message") << QStringLiteral("Zbyt słaby sygnał/Brak urządzenia")
                                 << QStringLiteral("Zbyt słaby sygnał/Brak urządzenia");
    }

    void failure_look_then_closes()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QPointer<CalibrationWindow> window = new CalibrationWindow(_window, QStringLiteral("A"), FAST);
        window->show_failure(message);
        // The countdown has stopped: its next step changes nothing.
        tick(FAST);
        QCOMPARE(ui::lbl_icon(*window)->text(), QStringLiteral("❌"));
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Kalibracja nieudana"));
        QCOMPARE(text_colour(ui::lbl_title(*window)), QColor(theme::DANGER));
        QCOMPARE(ui::lbl_instruction(*window)->text(), shown);
        QCOMPARE(text_colour(ui::lbl_instruction(*window)), QColor(theme::TEXT_PRIMARY));
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("✗"));
        QCOMPARE(text_colour(ui::lbl_countdown(*window)), QColor(theme::DANGER));
        // An empty bar has no fill to sample, which is why its colour is checked for success but
        // not here.
        QCOMPARE(ui::progress(*window)->value(), 0);
        QCOMPARE(frame_colour(window), QColor(theme::CALIBRATION_FAILURE_BG));
        QTRY_VERIFY(window.isNull());
    }

    void success_closes_sooner_than_failure()
    {
        const CalibrationIntervals real;
        QCOMPARE(real.success_close_ms, 2200);
        QCOMPARE(real.failure_close_ms, 3000);
        QCOMPARE(real.tick_ms, 1000);
        CalibrationIntervals intervals = FROZEN;
        // Only the success pause is shortened. If the failure used that pause too, its window
        // would vanish along with the other one and the check on it would fail.
        intervals.success_close_ms = 10;
        QPointer<CalibrationWindow> success = new CalibrationWindow(_window, QStringLiteral("A"), intervals);
        QPointer<CalibrationWindow> failure = new CalibrationWindow(_window, QStringLiteral("A"), intervals);
        success->show_success(-60);
        failure->show_failure();
        QTRY_VERIFY(success.isNull());
        QVERIFY(!failure.isNull());
        delete failure;
    }

    // Every pause the user sees keeps its length: a coarse timer may fire up to 5 % early.
    void pauses_run_on_precise_timers()
    {
        using korvane::test::single_shot_timer_types;
        const CalibrationIntervals real;
        // Comparing with a list of one entry checks two things at once: the timer type, and that
        // exactly one single-shot timer of that length is running.
        const QList<Qt::TimerType> precise{Qt::PreciseTimer};
        // Checked first, while this is the only window counting, because the windows built later
        // begin a countdown of the same length. The tests here fire the steps by hand, so the real
        // pauses are not waited for.
        std::unique_ptr<CalibrationWindow> counting(new CalibrationWindow(_window, QStringLiteral("A"), real));
        QCOMPARE(single_shot_timer_types(real.tick_ms), precise);
        for (int step = 0; step < CalibrationWindow::COUNTDOWN_SECONDS; ++step) {
            tick(real);
        }
        QCOMPARE(single_shot_timer_types(real.give_up_ms), precise);
        std::unique_ptr<CalibrationWindow> success(new CalibrationWindow(_window, QStringLiteral("A"), real));
        success->show_success(-70);
        QCOMPARE(single_shot_timer_types(real.success_close_ms), precise);
        std::unique_ptr<CalibrationWindow> failure(new CalibrationWindow(_window, QStringLiteral("A"), real));
        failure->show_failure();
        QCOMPARE(single_shot_timer_types(real.failure_close_ms), precise);
    }

    void result_during_the_countdown_stops_it()
    {
        CalibrationIntervals intervals = FROZEN;
        intervals.tick_ms = 5;
        QPointer<CalibrationWindow> window = new CalibrationWindow(_window, QStringLiteral("A"), intervals);
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("5"));
        window->show_success(-66);
        // Twelve steps of 5 ms would fit in this wait and five are enough to reach 0, so a
        // countdown left running would have overwritten the check mark.
        QTest::qWait(60);
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("✓"));
        // No step ran after the result: the bar stays full.
        QCOMPARE(ui::progress(*window)->value(), ui::progress(*window)->maximum());
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Kalibracja zakończona!"));
        delete window;
    }

    void calibrate_without_a_device_data()
    {
        QTest::addColumn<QString>("text");
        // The first two are texts the combo box shows while no device is chosen. They are not
        // empty, so they have to be told apart from a device name and refused as well.
        QTest::newRow("initial placeholder") << QStringLiteral("<Wybierz lub skanuj>");
        QTest::newRow("nothing found") << QStringLiteral("<Nie znaleziono>");
        QTest::newRow("empty") << QString();
    }

    void calibrate_without_a_device()
    {
        QFETCH(QString, text);
        // A refusal opens no window, does not call the callback and leaves the buttons usable, so
        // the user can pick a device and try again.
        QVERIFY(open_calibration(text) == nullptr);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("Wybierz urządzenie!"));
        QCOMPARE(text_colour(ui::lbl_calibrate_status(*_window)), QColor(theme::DANGER));
        QVERIFY(_calibrations.isEmpty());
        QVERIFY(buttons_enabled());
    }

    void calibrate_opens_the_window_and_disables_the_buttons()
    {
        // Leaves an old error in the status label, so the check below can tell that starting a
        // walk clears it.
        ui::lbl_calibrate_status(*_window)->setText(QStringLiteral("Wybierz urządzenie!"));
        CalibrationWindow* window = open_calibration();
        QVERIFY(window != nullptr);
        QVERIFY(window->isVisible());
        QCOMPARE(window->parentWidget(), _window.data());
        QCOMPARE(_calibrations, QStringList{QStringLiteral("Mi Band 7")});
        QVERIFY(buttons_disabled());
        QVERIFY(ui::lbl_calibrate_status(*_window)->text().isEmpty());
        QCOMPARE(QApplication::activeModalWidget(), window);
    }

    void calibrate_works_while_protection_is_active()
    {
        ui::device_combo(*_window)->setEditText(QStringLiteral("Mi Band 7"));
        // Protection needs a chosen device, hence the text set first. The result of the walk must
        // then change neither is_active nor the text on the toggle button.
        _window->_toggle_protection();
        QVERIFY(open_calibration() != nullptr);
        _window->finish_calibration(true, -60.0);
        QVERIFY(_window->is_active);
        QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("⏹  Zatrzymaj Ochronę"));
        QVERIFY(buttons_enabled());
    }

    // The threshold is held between -90 and -40: -95 becomes -90 and -35 becomes -40.
    void success_result_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("clamped");
        QTest::newRow("in range") << -74.0 << -74;
        QTest::newRow("below the range") << -95.0 << -90;
        QTest::newRow("above the range") << -35.0 << -40;
        // The fraction is cut off toward zero, not rounded: -64.9 gives -64, where rounding would
        // give -65.
        QTest::newRow("truncated") << -64.9 << -64;
    }

    void success_result()
    {
        QFETCH(double, threshold);
        QFETCH(int, clamped);
        QPointer<CalibrationWindow> window = open_calibration();
        _window->finish_calibration(true, threshold, QString());
        QVERIFY(buttons_enabled());
        QCOMPARE(ui::slider_rssi(*_window)->get(), clamped);
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: %1 dBm").arg(clamped));
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("✓  Próg: %1 dBm").arg(clamped));
        QCOMPARE(text_colour(ui::lbl_calibrate_status(*_window)), QColor(theme::SUCCESS));
        QVERIFY(!window.isNull());
        // The calibration window has to name the clamped value too, so that it agrees with the
        // slider: for -95 both say -90.
        QCOMPARE(ui::lbl_instruction(*window)->text(), QStringLiteral("Nowy próg czułości: %1 dBm").arg(clamped));
    }

    // The main window and the calibration window have different fallback texts for an empty
    // message, hence the two expected columns; a message that is given appears in both unchanged.
    void failure_result_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("main_text");
        QTest::addColumn<QString>("window_text");
        QTest::newRow("empty message") << false << QString() << QStringLiteral("Błąd kalibracji!")
                                       << QStringLiteral("Nie udało się zebrać próbek sygnału");
        QTest::newRow("message") << false << QStringLiteral("Błąd z Qt Bluetooth!")
                                 << QStringLiteral("Błąd z Qt Bluetooth!") << QStringLiteral("Błąd z Qt Bluetooth!");
        // The success flag alone is not enough: without a threshold there is nothing to set, so
        // the result is handled as a failure.
        QTest::newRow("success without a threshold") << true << QString() << QStringLiteral("Błąd kalibracji!")
                                                     << QStringLiteral("Nie udało się zebrać próbek sygnału");
    }

    void failure_result()
    {
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(QString, main_text);
        QFETCH(QString, window_text);
        QPointer<CalibrationWindow> window = open_calibration();
        _window->finish_calibration(success, std::nullopt, message);
        QVERIFY(buttons_enabled());
        // The slider's starting value in a new main window. A failure brings no threshold, so it
        // must not move.
        QCOMPARE(ui::slider_rssi(*_window)->get(), -70);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), main_text);
        QCOMPARE(text_colour(ui::lbl_calibrate_status(*_window)), QColor(theme::DANGER));
        QCOMPARE(ui::lbl_instruction(*window)->text(), window_text);
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Kalibracja nieudana"));
    }

    void result_after_the_window_has_gone()
    {
        QPointer<CalibrationWindow> window = open_calibration();
        // Deleted outright, not closed by the user, so the walk does not count as left. The result
        // that follows still sets the threshold, unlike in leaving_the_walk(), where it is
        // dropped.
        delete window;
        QVERIFY(window.isNull());
        QVERIFY(ui::calibration_window(*_window) == nullptr);
        _window->finish_calibration(true, -58.0);
        QVERIFY(buttons_enabled());
        QCOMPARE(ui::slider_rssi(*_window)->get(), -58);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("✓  Próg: -58 dBm"));
    }

    void scan_button_enabled_without_its_text()
    {
        // The scan callback does nothing, so this scan never ends and the button keeps its
        // searching text. The end of a calibration may enable the button but must not reset that
        // text, which belongs to the scan.
        QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        open_calibration();
        _window->finish_calibration(false);
        QVERIFY(ui::btn_scan(*_window)->isEnabled());
        QCOMPARE(ui::btn_scan(*_window)->text(), QStringLiteral("⏳ Szukam…"));
    }

    void window_gives_up_when_no_result_comes()
    {
        CalibrationIntervals intervals = FROZEN;
        intervals.give_up_ms = 20;
        _window->calibration_intervals = intervals;
        QPointer<CalibrationWindow> window = open_calibration();
        // The remaining steps by hand: no event runs before the checks.
        for (int step = 0; step < CalibrationWindow::COUNTDOWN_SECONDS; ++step) {
            // The frozen set fits here because the window's own intervals differ from it only in
            // give_up_ms.
            tick(FROZEN);
        }
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("0"));
        QVERIFY(buttons_disabled());
        // The event loop runs here, and with it the 20 ms give-up pause that began when the count
        // reached 0.
        QTRY_COMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("✗"));
        QCOMPARE(ui::lbl_title(*window)->text(), QStringLiteral("Kalibracja nieudana"));
        QCOMPARE(ui::lbl_instruction(*window)->text(), QStringLiteral("Brak odpowiedzi skanera"));
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("✗"));
        // Giving up must free the buttons without an answer, or a silent scanner would leave them
        // disabled for good.
        QVERIFY(buttons_enabled());
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("Brak odpowiedzi skanera"));
        QCOMPARE(text_colour(ui::lbl_calibrate_status(*_window)), QColor(theme::DANGER));

        // A late result still reaches the main window, but not the given-up one.
        _window->finish_calibration(true, -66.0);
        QCOMPARE(ui::slider_rssi(*_window)->get(), -66);
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("✓  Próg: -66 dBm"));
        QCOMPARE(ui::lbl_instruction(*window)->text(), QStringLiteral("Brak odpowiedzi skanera"));
        delete window;
    }

    void no_give_up_once_the_result_is_in()
    {
        CalibrationIntervals intervals = FROZEN;
        intervals.give_up_ms = 20;
        _window->calibration_intervals = intervals;
        QPointer<CalibrationWindow> window = open_calibration();
        // The remaining steps by hand: no event runs before the checks.
        for (int step = 0; step < CalibrationWindow::COUNTDOWN_SECONDS; ++step) {
            tick(FROZEN);
        }
        QCOMPARE(ui::lbl_countdown(*window)->text(), QStringLiteral("0"));
        _window->finish_calibration(true, -61.0);
        // Three times the give-up pause. If the result had not cancelled that pause, both texts
        // below would have turned into the no-answer message. The success pause is still frozen,
        // so the window is there to be read.
        QTest::qWait(60);
        QCOMPARE(ui::lbl_instruction(*window)->text(), QStringLiteral("Nowy próg czułości: -61 dBm"));
        QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("✓  Próg: -61 dBm"));
        delete window;
    }
};

// Supplies main() with the QApplication that widgets need. The include after it brings in the
// meta-object code, which a Q_OBJECT class defined in a source file needs in order to link.
QTEST_MAIN(CalibrationWindowTest)
#include "tst_calibration_window.moc"
