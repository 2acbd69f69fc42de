// Both windows at the screen scale given in QT_SCALE_FACTOR (CTest runs this
// at 1, 1.5 and 2): every widget inside its frame, no label squeezed below
// its size hint, and the hand-drawn parts painted whole.

#include "gui/calibration_window.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"
#include "support/timer_probe.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <cmath>
#include <memory>

using korvane::gui::CalibrationIntervals;
using korvane::gui::CalibrationWindow;
using korvane::gui::ProximityGUI;
using namespace korvane::gui::testing;
namespace theme = korvane::gui;
namespace ui = korvane::test::ui;

namespace {

// An hour each, in milliseconds, far longer than a test takes, so a calibration window stays in
// the state the test put it in.
constexpr CalibrationIntervals FROZEN{3600000, 3600000, 3600000, 3600000};
// As frozen, with a countdown of its own length, so a test steps one window alone.
constexpr CalibrationIntervals STEPPED{3600001, 3600000, 3600000, 3600000};

qreal requested_scale()
{
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    return factor.isEmpty() ? 1.0 : factor.toDouble();
}

// A widget as painted, in device pixels, over a colour no widget paints, so
// that a pixel nothing paints shows.
struct Shot {
    QImage image;
    qreal scale;

    explicit Shot(QWidget* widget) : scale(widget->devicePixelRatioF())
    {
        // The canvas is sized in device pixels and told its scale before render(), so that
        // painting in logical units fills it: 430 by 620 at 1.5 becomes 645 by 930. Without the
        // ratio the widget would cover only part of it.
        QPixmap canvas(widget->size() * scale);
        canvas.setDevicePixelRatio(scale);
        canvas.fill(Qt::magenta);
        widget->render(&canvas);
        image = canvas.toImage();
    }

    // The device pixel under a point given in the widget's own coordinates.
    QColor at(QPointF point) const
    {
        return image.pixelColor(int(std::floor(point.x() * scale)), int(std::floor(point.y() * scale)));
    }
};

// The sum over three channels, from 0 to 765: (10, 20, 30) and (40, 20, 20) are 40 apart.
int colour_distance(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

QString describe(const QWidget* widget)
{
    const auto* label = qobject_cast<const QLabel*>(widget);
    return QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
        .arg(QString::fromUtf8(widget->metaObject()->className()), label ? label->text() : widget->objectName())
        .arg(widget->x())
        .arg(widget->y())
        .arg(widget->width())
        .arg(widget->height());
}

// Every visible widget under root lies inside its parent, and every label
// has at least the room its text asks for.
void check_fit(QWidget* root, const QList<const QWidget*>& shortened = {})
{
    // Runs pending layout work first, as geometry read before it may be out of date.
    QCoreApplication::processEvents();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // Child windows are skipped because their geometry is in screen coordinates and cannot be
        // compared with the parent's rect.
        if (!widget->isVisible() || widget->isWindow()) {
            continue;
        }
        const QWidget* parent = widget->parentWidget();
        QVERIFY2(parent->rect().contains(widget->geometry()),
                 qPrintable(describe(widget) + QStringLiteral(" leaves ") + describe(parent)));
        const auto* label = qobject_cast<const QLabel*>(widget);
        if (label == nullptr) {
            continue;
        }
        const QSize hint = label->sizeHint();
        // A wrapping label can trade width for height, so it is judged by the height its text
        // needs at the width it has.
        if (label->wordWrap()) {
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(describe(label)));
            continue;
        }
        QVERIFY2(label->height() >= hint.height(),
                 qPrintable(describe(label) + QStringLiteral(" below its hint %1").arg(hint.height())));
        // Labels the caller lists may shorten their text, so they are excused from the width check
        // but not from the height check.
        if (!shortened.contains(label)) {
            QVERIFY2(label->width() >= hint.width(),
                     qPrintable(describe(label) + QStringLiteral(" narrower than its hint %1").arg(hint.width())));
        }
    }
}

// Nothing but the frame's own colour in a strip along the inside of each
// side of its border, over the height of `band`.
void check_margins_clear(QFrame* frame, const QWidget* band, QColor background)
{
    const Shot shot(frame);
    // These rows are in the coordinates of the band's parent but are used on the frame's picture,
    // so the band must be a direct child of the frame.
    const QRect rows = band->geometry();
    // Half a logical pixel is at most one device pixel up to scale 2, so no row in between is
    // skipped; at 1.5 the step is 0.75.
    for (qreal y = rows.top(); y <= rows.bottom(); y += 0.5) {
        for (qreal x : {3.0, 6.0, 9.0, frame->width() - 9.0, frame->width() - 6.0, frame->width() - 4.0}) {
            QVERIFY2(shot.at({x, y}) == background,
                     qPrintable(QStringLiteral("text at %1,%2: %3").arg(x).arg(y).arg(shot.at({x, y}).name())));
        }
    }
}

} // namespace

// Chooses the second listed device as a paired one, which shows the box
// that follows it by its address.
void show_follow_box(ProximityGUI* window)
{
    // Both callers first list two devices, the second under this same name, so index 1 picks the
    // device just reported as paired. A new caller has to do the same.
    window->update_paired_devices({{QStringLiteral("Łukasz – Pixel 8"), QStringLiteral("AA:BB:CC:DD:EE:0F")}});
    ui::device_combo(*window)->setCurrentIndex(1);
    QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("chk_follow_address"))->isVisible());
}

// Each test gets a fresh main window. Calibration windows are locals of the tests, so they are
// gone before cleanup() deletes the main window they were given.
class WindowFitTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _resources;
    // Becomes null when the window is deleted, so no stale pointer is left between tests.
    QPointer<ProximityGUI> _window;

private slots:
    void initTestCase()
    {
        // Kept in a member for the whole run, because QTemporaryDir removes its files when it is
        // destroyed.
        _resources = installed_slider_pictures();
    }

    void init()
    {
        _window = new ProximityGUI([](const korvane::Settings&) {}, [] {}, [] {}, [](const QString&) {});
        _window->calibration_intervals = FROZEN;
        _window->show();
    }

    void cleanup() { delete _window; }

    void runs_at_the_requested_scale()
    {
        // Underpins the other tests: were the factor ignored, every run would quietly test the
        // same scale. The logical size below is the same at each scale; only the picture grows.
        QCOMPARE(Shot(_window).scale, requested_scale());
        QCOMPARE(_window->size(), QSize(430, 620));
    }

    void main_window_fits_data()
    {
        // The states are plain strings matched by the branches in main_window_fits(). A misspelt
        // one raises no error and just tests the plain window with two devices, so the two lists
        // must be kept in step.
        QTest::addColumn<QString>("state");
        QTest::newRow("as built") << "built";
        QTest::newRow("no device") << "warning";
        QTest::newRow("live values") << "live";
        QTest::newRow("locked") << "locked";
        QTest::newRow("lock failed") << "lock failed";
        QTest::newRow("Bluetooth failure") << "bluetooth";
        QTest::newRow("calibrated") << "calibrated";
        QTest::newRow("scanning") << "scanning";
        QTest::newRow("shared name") << "shared name";
        QTest::newRow("paired device") << "paired";
        QTest::newRow("waiting for idleness") << "idle wait";
    }

    void main_window_fits()
    {
        QFETCH(QString, state);
        // Protection is switched on while no device is listed, so this state must not get the list
        // update below.
        if (state == QStringLiteral("warning")) {
            _window->_toggle_protection();
        } else if (state != QStringLiteral("built")) {
            _window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
        }
        if (state == QStringLiteral("live") || state == QStringLiteral("locked")) {
            _window->_toggle_protection();
            _window->update_live_status(-100.04, -101, state == QStringLiteral("locked"));
        } else if (state == QStringLiteral("lock failed")) {
            _window->_toggle_protection();
            _window->lock_failed();
        } else if (state == QStringLiteral("bluetooth")) {
            _window->_toggle_protection();
            _window->protection_failed(QStringLiteral("adapter wyłączony"));
        } else if (state == QStringLiteral("calibrated")) {
            _window->finish_calibration(true, -74.0, QString());
        } else if (state == QStringLiteral("scanning")) {
            QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        } else if (state == QStringLiteral("paired")) {
            show_follow_box(_window);
        } else if (state == QStringLiteral("idle wait")) {
            _window->_toggle_protection();
            _window->update_live_status(-80.0, -80, false);
            _window->waiting_for_idle(true);
        } else if (state == QStringLiteral("shared name")) {
            _window->_toggle_protection();
            _window->shared_name_heard(12);
            // check_fit() passes over hidden widgets, so without this line a warning that did not
            // appear would count as fitting.
            QVERIFY(ui::lbl_shared_name(*_window)->isVisible());
        }
        check_fit(_window);
    }

    // The idle option shares the delay title's line: all of its text clear
    // of the title's, at every scale.
    void idle_option_clears_the_delay_title()
    {
        auto* option = _window->findChild<QCheckBox*>(QStringLiteral("chk_idle_wait"));
        QVERIFY(option && option->isVisible());
        // The option is a child of the title label itself, so option->x() and the end of the
        // title's text share one coordinate system.
        const auto* title = qobject_cast<const QLabel*>(option->parentWidget());
        QVERIFY(title);
        // Where the text ends, not the label: with a left margin of 0 and an advance of 90, the
        // option has to start at 94 or further right.
        const int title_end = title->contentsMargins().left() + title->fontMetrics().horizontalAdvance(title->text());
        QVERIFY2(option->x() >= title_end + 4,
                 qPrintable(QStringLiteral("option at %1, title ends at %2").arg(option->x()).arg(title_end)));
        // check_fit() holds only labels to their size hints, so the checkbox is measured here.
        QVERIFY(option->width() >= option->sizeHint().width());
        QVERIFY(option->height() >= option->sizeHint().height());
        check_fit(_window);
    }

    // The window's height is fixed and full: the box for a paired device
    // takes the line kept for a login-start failure, and every card under it
    // keeps its own layout, whatever else the window shows.
    void follow_box_squeezes_no_card_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("box alone") << false;
        QTest::newRow("with a calibration result and the shared-name warning") << true;
    }

    void follow_box_squeezes_no_card()
    {
        QFETCH(bool, busy);
        _window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
        if (busy) {
            _window->finish_calibration(false, std::nullopt, QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
            _window->_toggle_protection();
            _window->shared_name_heard(2);
        }
        // Settles the layout with the busy extras already in place, so that the sizes noted next
        // can change only through the follow box.
        QCoreApplication::processEvents();
        const QList<const QWidget*> below{ui::slider_rssi(*_window), ui::btn_calibrate(*_window),
                                          ui::lbl_calibrate_status(*_window), ui::btn_toggle(*_window)};
        QList<QRect> before;
        for (const QWidget* widget : below)
            before << widget->geometry();
        show_follow_box(_window);
        // Showing the box and hiding the line each ask for a new layout.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::processEvents();
        // Only sizes are compared, since the widgets may move as long as none is squeezed.
        for (qsizetype i = 0; i < below.size(); ++i)
            QCOMPARE(below[i]->geometry().size(), before[i].size());
        // The distance has to hold, not the positions: a slider and button going from 300 and 340
        // to 310 and 350 are still 40 apart.
        QCOMPARE(ui::btn_calibrate(*_window)->y() - ui::slider_rssi(*_window)->y(),
                 before[1].y() - before[0].y());
        check_fit(_window);
    }

    // The knob is round: as tall as it is wide, not cut off by the slider.
    void delay_knob_is_whole()
    {
        QSlider* slider = ui::slider_time(*_window);
        const Shot shot(slider);
        // A column half a knob in from the left edge, which is the middle of a knob standing at
        // the left end.
        const int column = int((theme::DELAY_KNOB_SIZE / 2.0) * shot.scale);
        int knob_rows = 0;
        for (int y = 0; y < shot.image.height(); ++y) {
            if (colour_distance(shot.image.pixelColor(column, y), QColor(theme::ACCENT)) < 60) {
                ++knob_rows;
            }
        }
        // One logical pixel may be lost to blended edges: a knob size of 16 at scale 1.5 would
        // need 22.5, so at least 23 rows.
        QVERIFY2(knob_rows >= (theme::DELAY_KNOB_SIZE - 1) * shot.scale,
                 qPrintable(QStringLiteral("knob %1 device rows tall").arg(knob_rows)));
    }

    // The canvas and the card around it are one colour along the canvas's
    // empty ends, with no row left unpainted at fractional scales.
    void distance_canvas_is_painted_whole()
    {
        QWidget* canvas = ui::canvas(*ui::slider_rssi(*_window));
        const QPoint origin = canvas->mapTo(_window, QPoint(0, 0));
        // The whole window is painted, not the canvas alone, so the rows where canvas and card
        // meet are in the picture. The origin turns canvas positions into window ones.
        const Shot shot(_window);
        for (qreal x : {origin.x() + 2.0, origin.x() + canvas->width() - 3.0}) {
            // Moves down one device row at a time, from 2 pixels above the canvas to 2 below it,
            // because a gap may be a single row thin.
            for (qreal y = origin.y() - 2; y < origin.y() + canvas->height() + 2; y += 1 / shot.scale) {
                QVERIFY2(shot.at({x, y}) == QColor(theme::CARD_BG),
                         qPrintable(QStringLiteral("%1 at %2,%3").arg(shot.at({x, y}).name()).arg(x).arg(y)));
            }
        }
    }

    // The arrow is drawn on the field, which keeps its colour up to its
    // rounded border.
    void combo_arrow_sits_on_the_field()
    {
        QComboBox* combo = ui::device_combo(*_window);
        const Shot shot(combo);
        const qreal inside_border = combo->width() - 2;
        // Below and above the rounded corners.
        for (qreal y = 7; y < combo->height() - 7; y += 1 / shot.scale) {
            QVERIFY2(shot.at({inside_border, y}) == QColor(theme::BG_DARK),
                     qPrintable(QStringLiteral("%1 at y %2").arg(shot.at({inside_border, y}).name()).arg(y)));
        }
        bool arrow_drawn = false;
        // Searches a box 18 wide and 8 tall at the right end, centred on the field's height. One
        // pixel close to the arrow's colour is enough, since a small antialiased arrow has few at
        // full strength.
        for (qreal x = combo->width() - 20; x < combo->width() - 2; x += 1 / shot.scale) {
            for (qreal y = combo->height() / 2.0 - 4; y < combo->height() / 2.0 + 4; y += 1 / shot.scale) {
                arrow_drawn |= colour_distance(shot.at({x, y}), QColor(theme::TEXT_SECONDARY)) < 12;
            }
        }
        QVERIFY(arrow_drawn);
    }

    void calibration_window_fits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("state");
        const QString name45 = QStringLiteral("Opaska sportowa Łukasza – sypialnia, piętro 2");
        const QString name64 = QStringLiteral("Bardzo długa nazwa urządzenia Bluetooth LE 0123456789ABCDEFGHIJ");
        QTest::newRow("counting") << "Mi Band 7" << "counting";
        QTest::newRow("counting, 45-character name") << name45 << "counting";
        QTest::newRow("counting, 64-character name") << name64 << "counting";
        // W is among the widest letters, so this row asks for even more width than its length
        // suggests.
        QTest::newRow("counting, 248-character name") << QString(248, u'W') << "counting";
        QTest::newRow("waiting") << "Mi Band 7" << "waiting";
        QTest::newRow("success") << "Mi Band 7" << "success";
        QTest::newRow("failure") << "Mi Band 7" << "failure";
        QTest::newRow("failure with a message") << "Mi Band 7" << "message";
        QTest::newRow("failure with a long message") << "Mi Band 7" << "long message";
    }

    void calibration_window_fits()
    {
        QFETCH(QString, name);
        QFETCH(QString, state);
        // The reference for the comparison further down: it stays in its opening state. Its tick
        // is 1 ms shorter than that of the window under test, so firing timers of STEPPED.tick_ms
        // leaves it alone.
        CalibrationWindow counting(_window, QStringLiteral("Mi Band 7"), FROZEN);
        CalibrationWindow window(_window, name, STEPPED);
        if (state == QStringLiteral("waiting")) {
            // One tick is fired per pass, so COUNTDOWN_SECONDS passes bring the label to 0 without
            // any waiting.
            for (int step = 0; step < CalibrationWindow::COUNTDOWN_SECONDS; ++step) {
                korvane::test::fire_single_shot_timers(STEPPED.tick_ms);
            }
            QCOMPARE(ui::lbl_countdown(window)->text(), QStringLiteral("0"));
        } else if (state == QStringLiteral("success")) {
            window.show_success(-74);
        } else if (state == QStringLiteral("failure")) {
            window.show_failure();
        } else if (state == QStringLiteral("message")) {
            window.show_failure(QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
        } else if (state == QStringLiteral("long message")) {
            window.show_failure(QStringLiteral("org.bluez.Error.NotReady: Resource Not Ready – adapter powered off by "
                                               "rfkill; switch it on again and repeat the calibration walk, please"));
        }
        QCOMPARE(window.size(), QSize(380, 320));
        check_fit(&window, {ui::lbl_instruction(window)});
        // A failed QVERIFY2 inside check_fit() returns from that function only, so the test has to
        // stop itself here.
        if (QTest::currentTestFailed()) {
            return;
        }

        // Stacked without overlap, the bar clear of the frame's bottom.
        const QList<QWidget*> stack{ui::lbl_icon(window), ui::lbl_title(window), ui::lbl_instruction(window),
                                    ui::lbl_countdown(window), ui::progress(window)};
        for (qsizetype i = 1; i < stack.size(); ++i) {
            // QRect::bottom() is the last row inside, y + height - 1, so the strict comparison
            // lets neighbours touch: 20 rows from 10 end at 29, and the next widget may start at
            // 30.
            QVERIFY2(stack[i - 1]->geometry().bottom() < stack[i]->geometry().top(), qPrintable(describe(stack[i])));
        }
        QVERIFY(ui::progress(window)->geometry().bottom() + 15 < ui::main_frame(window)->height());
        QVERIFY(ui::lbl_countdown(window)->geometry().bottom() + 5 < ui::progress(window)->geometry().top());

        // Nothing moves from one state to the next.
        QCoreApplication::processEvents();
        // Title and instruction may differ between the windows, but the countdown and the bar must
        // keep their place for long names and for results alike.
        QCOMPARE(ui::lbl_countdown(window)->y(), ui::lbl_countdown(counting)->y());
        QCOMPARE(ui::lbl_countdown(window)->height(), ui::lbl_countdown(counting)->height());
        QCOMPARE(ui::progress(window)->geometry(), ui::progress(counting)->geometry());

        // Checked over the instruction's rows, where long text would spill into the margins. All
        // three failure states expect the failure colour; counting and waiting expect the card's.
        check_margins_clear(ui::main_frame(window), ui::lbl_instruction(window),
                            state == QStringLiteral("success")   ? QColor(theme::CALIBRATION_SUCCESS_BG)
                            : state == QStringLiteral("counting") || state == QStringLiteral("waiting")
                                ? QColor(theme::CARD_BG)
                                : QColor(theme::CALIBRATION_FAILURE_BG));
    }

    // A long result wraps into the instruction's lines instead of being cut
    // short on one.
    void long_result_wraps()
    {
        CalibrationWindow window(_window, QStringLiteral("Mi Band 7"), FROZEN);
        window.show_failure(QStringLiteral("org.bluez.Error.NotReady: Resource Not Ready – adapter powered off by "
                                           "rfkill; switch it on again"));
        QCoreApplication::processEvents();
        QLabel* label = ui::lbl_instruction(window);
        // Painted from the frame so that the failure background is in the picture; the label's
        // position is then read as frame coordinates.
        const Shot shot(ui::main_frame(window));
        const QColor background(theme::CALIBRATION_FAILURE_BG);
        const int line_height = label->fontMetrics().lineSpacing();
        int lines_with_text = 0;
        // Looks at three bands, each one line high, from the label's top. A band counts as text
        // once a pixel is more than 100 from the background, which leaves out faint blending.
        for (int line = 0; line < 3; ++line) {
            bool text = false;
            for (int y = label->y() + line * line_height; y < label->y() + (line + 1) * line_height; ++y) {
                for (int x = label->x(); x < label->x() + label->width(); ++x) {
                    text |= colour_distance(shot.at({double(x), double(y)}), background) > 100;
                }
            }
            lines_with_text += text ? 1 : 0;
        }
        QVERIFY2(lines_with_text > 1, "the result stays on one line");
    }
};

// Creates the QApplication that widgets need before the tests run; QT_SCALE_FACTOR has to be set
// before the program starts.
QTEST_MAIN(WindowFitTest)
#include "tst_window_fit.moc"
