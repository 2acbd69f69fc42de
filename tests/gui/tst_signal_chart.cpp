/*
 * Paints the signal chart from known data and reads colours back from the picture, so the drawing
 * is checked by what appears where. The first test class fills a SignalHistory itself and gives
 * the chart callbacks for the clock and the idle threshold, so time moves only when a test assigns
 * it. The second drives the chart through ProximityGUI: recording while closed, opening by a
 * click, and the default clock. A drawing test sets history and clock before it grabs the picture,
 * since painting also drops points older than a minute.
 */
#include "common/monotonic_clock.h"
#include "gui/proximity_gui.h"
#include "gui/signal_chart.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"

#include <QLabel>
#include <QTest>

#include <cmath>
#include <memory>

using korvane::gui::ProximityGUI;
using korvane::gui::SignalChart;
using korvane::gui::SignalHistory;
using namespace korvane::gui::testing;
namespace ui = korvane::test::ui;

namespace {

constexpr double NOW = 1000.0;
constexpr double THRESHOLD = -72;

// Each channel may be off by the tolerance on its own. With 40, (200, 100, 50) matches (240, 60,
// 50) but not (241, 100, 50).
bool close_to(QColor painted, QColor expected, int tolerance)
{
    return std::abs(painted.red() - expected.red()) <= tolerance &&
           std::abs(painted.green() - expected.green()) <= tolerance &&
           std::abs(painted.blue() - expected.blue()) <= tolerance;
}

// What the chart paints over CARD_BG with the weak periods' shade.
QColor weak_shade()
{
    const QColor danger(korvane::gui::DANGER);
    const QColor card(korvane::gui::CARD_BG);
    const double alpha = 56 / 255.0;
    // Blends one channel and rounds it: alpha is about 0.22, so 255 over 0 gives 56, while equal
    // values stay as they are.
    auto mix = [&](int over, int under) { return int(std::lround(over * alpha + under * (1 - alpha))); };
    return QColor(mix(danger.red(), card.red()), mix(danger.green(), card.green()), mix(danger.blue(), card.blue()));
}

// The chart's picture, read in logical pixels whatever the screen's scale.
class Picture {
public:
    // grab() paints the widget at once into device pixels and the image carries the scale, so at
    // 1.5 a widget 100 wide gives 150 columns. at() then turns a logical x of 10.5 into 15.75,
    // column 15.
    explicit Picture(QWidget* widget) : _image(widget->grab().toImage()), _scale(_image.devicePixelRatio()) {}

    // The colour at the device pixel under a logical point.
    QColor at(QPointF logical) const
    {
        return _image.pixelColor(int(std::floor(logical.x() * _scale)), int(std::floor(logical.y() * _scale)));
    }
    // Whether the colour shows within a logical pixel of the point: lines
    // and dots are antialiased, so their edges blend.
    bool shows(QPointF logical, QColor colour, int tolerance = 40) const
    {
        // One logical pixel in device pixels, rounded up: 1.5 gives 2, a search of 5 by 5. A
        // negated shows() is therefore stricter than a negated at(), as the whole neighbourhood
        // must lack the colour.
        const int reach = int(std::ceil(_scale));
        const int cx = int(std::floor(logical.x() * _scale));
        const int cy = int(std::floor(logical.y() * _scale));
        for (int dy = -reach; dy <= reach; ++dy) {
            for (int dx = -reach; dx <= reach; ++dx) {
                if (close_to(_image.pixelColor(cx + dx, cy + dy), colour, tolerance)) {
                    return true;
                }
            }
        }
        return false;
    }
    // How many of the logical points along a line show the colour.
    int count_along(QPointF from, QPointF to, int steps, QColor colour) const
    {
        int hits = 0;
        // Both ends are sampled, so 40 steps can score 41. Each point reads a single pixel,
        // because the neighbour search of shows() would fill the gaps of a dashed line.
        for (int i = 0; i <= steps; ++i) {
            const QPointF point = from + (to - from) * (double(i) / steps);
            hits += close_to(at(point), colour, 40) ? 1 : 0;
        }
        return hits;
    }

private:
    QImage _image;
    qreal _scale;
};

QPointF point(double seconds_ago, double dbm)
{
    return SignalChart::position(seconds_ago, dbm);
}

} // namespace

// The chart goes on using the history, clock and threshold members after it is built, so they must
// outlive it. _chart is declared last and so destroyed first.
class SignalChartTest : public QObject {
    Q_OBJECT

    SignalHistory _history;
    double _now = NOW;
    double _idle_threshold = -55;
    std::unique_ptr<SignalChart> _chart;

    // A known minute: near the desk (average -60, reports -50) from 59 to 30
    // s ago, weak (average -80, reports -86) from 29 to 15 s ago with a lock
    // 25 s ago, then silence and a dead loop 8 s ago.
    void feed_walk_away()
    {
        for (int ago = 59; ago >= 30; --ago) {
            _history.add_sample({NOW - ago, -60, -50, THRESHOLD});
        }
        for (int ago = 29; ago >= 15; --ago) {
            _history.add_sample({NOW - ago, -80, -86, THRESHOLD});
        }
        _history.add_lock({NOW - 25, false});
        _history.add_lock({NOW - 8, true});
    }

    Picture picture() { return Picture(_chart.get()); }

private slots:
    void init()
    {
        _history = SignalHistory();
        _now = NOW;
        _idle_threshold = -55;
        // Both lambdas read the members when called, so a test may change _now or _idle_threshold
        // afterwards and the next painting uses the new value.
        _chart = std::make_unique<SignalChart>(_history, [this] { return _idle_threshold; }, [this] { return _now; });
        _chart->show();
    }

    void cleanup() { _chart.reset(); }

    void window_has_its_title_and_fixed_size()
    {
        QCOMPARE(_chart->windowTitle(), QStringLiteral("Korvane — sygnał"));
        QCOMPARE(_chart->size(), QSize(SignalChart::WIDTH, SignalChart::HEIGHT));
        QCOMPARE(_chart->minimumSize(), _chart->maximumSize());
    }

    void position_maps_age_and_dbm_onto_the_plot_data()
    {
        QTest::addColumn<double>("seconds_ago");
        QTest::addColumn<double>("dbm");
        QTest::addColumn<QPointF>("expected");
        // The plot spans 60 s from right to left and -30 to -100 dBm from top to bottom, so 30 s
        // and -65 dBm, half of each, meet at its centre. Levels off the scale are clamped while x
        // still follows the age: 10 s is a sixth of the width in from the right edge, at 458.
        const QRectF plot = SignalChart::PLOT_AREA;
        QTest::newRow("now at the top") << 0.0 << -30.0 << plot.topRight();
        QTest::newRow("a minute ago at the bottom") << 60.0 << -100.0 << plot.bottomLeft();
        QTest::newRow("half a minute, -65") << 30.0 << -65.0 << plot.center();
        QTest::newRow("stronger than the axis sits on its top") << 10.0 << -20.0 << QPointF(458, plot.top());
        QTest::newRow("weaker than the axis sits on its bottom") << 10.0 << -120.0 << QPointF(458, plot.bottom());
    }

    void position_maps_age_and_dbm_onto_the_plot()
    {
        QFETCH(double, seconds_ago);
        QFETCH(double, dbm);
        QFETCH(QPointF, expected);
        QCOMPARE(SignalChart::position(seconds_ago, dbm), expected);
    }

    void known_trace_draws_line_dots_threshold_and_shading_where_they_belong()
    {
        feed_walk_away();
        const Picture shown = picture();
        const QColor accent(korvane::gui::ACCENT);
        const QColor dot(korvane::gui::TEXT_SECONDARY);
        const QColor warning(korvane::gui::WARNING);
        const QColor card(korvane::gui::CARD_BG);

        // The average as a line, between the reports too.
        QVERIFY(shown.shows(point(45.5, -60), accent));
        QVERIFY(shown.shows(point(20.5, -80), accent));
        QVERIFY(!shown.shows(point(45.5, -66), accent));
        // Each report as a dot of its own, nothing between two of them.
        QVERIFY(shown.shows(point(45, -50), dot));
        QVERIFY(shown.shows(point(20, -86), dot));
        // Reads one pixel only, since the wider search of shows() could reach a neighbouring dot.
        QVERIFY(!close_to(shown.at(point(45.5, -50)), dot, 40));

        // The threshold dashed across the whole minute: dashes and gaps.
        for (double from : {56.0, 35.5, 4.0}) {
            // Of 17 points over two seconds, 4 to 13 must hit, which rules out both a missing line
            // and a solid one scoring 17. The last place, 4 s ago, lies in the silence after the
            // final report.
            const int dashes = shown.count_along(point(from, THRESHOLD), point(from - 2, THRESHOLD), 16, warning);
            QVERIFY2(dashes >= 4 && dashes <= 13, qPrintable(QStringLiteral("%1 s ago: %2").arg(from).arg(dashes)));
        }
        QVERIFY(!shown.shows(point(35.5, THRESHOLD + 5), warning));

        // Weak from the first weak report until 6 s of silence after the last.
        for (double ago : {28.5, 22.5, 9.5}) {
            // -45 dBm is above every trace of this walk, so only the background is read. The last
            // weak report is 15 s old, so the shade runs from 29 to 9 s ago: 28.5 and 9.5 fall
            // just inside, 29.5 and 8.5 just outside.
            QVERIFY2(close_to(shown.at(point(ago, -45)), weak_shade(), 3), qPrintable(QString::number(ago)));
        }
        for (double ago : {45.5, 29.5, 8.5, 3.5}) {
            QVERIFY2(close_to(shown.at(point(ago, -45)), card, 3), qPrintable(QString::number(ago)));
        }
    }

    void locks_and_dead_loops_are_marked_apart()
    {
        feed_walk_away();
        const Picture shown = picture();
        const QColor danger(korvane::gui::DANGER);
        const double top = SignalChart::PLOT_AREA.top();
        const double bottom = SignalChart::PLOT_AREA.bottom();

        // The weak-signal lock: a solid line under a triangle.
        const double lock_x = point(25, 0).x();
        // One point every 2 pixels over 80, starting below the marker. All 41 must hit, which a
        // line with gaps could not manage.
        QCOMPARE(shown.count_along({lock_x, top + 14}, {lock_x, top + 94}, 40, danger), 41);
        QVERIFY(shown.shows({lock_x - 4.5, top + 2}, danger, 24));
        QVERIFY(shown.shows({lock_x + 4.5, top + 2}, danger, 24));

        // The dead loop: a dotted line under a diamond, whose upper corners are empty.
        const double dead_x = point(8, 0).x();
        const int dots = shown.count_along({dead_x, top + 20}, {dead_x, bottom - 2}, 100, danger);
        QVERIFY2(dots > 10 && dots < 80, qPrintable(QString::number(dots)));
        QVERIFY(shown.shows({dead_x, top + 7}, danger, 24));
        // In a negated check the larger tolerance is the stricter one: even a faint blend of the
        // danger colour fails it.
        QVERIFY(!shown.shows({dead_x - 4.5, top + 2}, danger, 60));
        QVERIFY(!shown.shows({dead_x + 4.5, top + 2}, danger, 60));

        // Nothing marked where nothing happened.
        QCOMPARE(shown.count_along({point(40, 0).x() + 3, top + 14}, {point(40, 0).x() + 3, bottom - 2}, 40, danger), 0);
    }

    // However many reports share a pixel column, the highest and lowest must still show. The join
    // to the earlier quiet report is looked for halfway, at 30.5 s: from -60 the line passes -52.5
    // if it heads for -45, or -72.5 if it heads for -85, and either will do.
    void a_flood_keeps_its_extremes_in_every_pixel_column()
    {
        // 100 reports within a pixel's eighth of a second, swinging between
        // two levels, and quiet ones either side.
        _history.add_sample({NOW - 31, -60, -60, THRESHOLD});
        // The reports spread over 0.099 s, the first one strong and the last one weak, so keeping
        // only the first or only the last of a column would lose a level.
        for (int i = 0; i < 100; ++i) {
            const bool high = i % 2 == 0;
            _history.add_sample({NOW - 30 + i * 0.001, high ? -45.0 : -85.0, high ? -40 : -95, THRESHOLD});
        }
        _history.add_sample({NOW - 29, -60, -60, THRESHOLD});
        const Picture shown = picture();
        const QColor accent(korvane::gui::ACCENT);
        const QColor dot(korvane::gui::TEXT_SECONDARY);
        const double x = point(30, 0).x();
        QVERIFY(shown.shows({x, point(0, -45).y()}, accent));
        QVERIFY(shown.shows({x, point(0, -85).y()}, accent));
        QVERIFY(shown.shows({x, point(0, -40).y()}, dot));
        QVERIFY(shown.shows({x, point(0, -95).y()}, dot));
        // Still joined to its neighbours.
        QVERIFY(shown.shows(point(30.5, -60 + (-45 + 60) * 0.5), accent, 60) ||
                shown.shows(point(30.5, -60 + (-85 + 60) * 0.5), accent, 60));
    }

    void each_run_shows_its_own_threshold()
    {
        // A run at -72 until 30 s ago, then one at -60.
        for (int ago = 50; ago >= 31; --ago) {
            _history.add_sample({NOW - ago, -50, -50, -72});
        }
        for (int ago = 30; ago >= 0; --ago) {
            _history.add_sample({NOW - ago, -50, -50, -60});
        }
        const Picture shown = picture();
        const QColor warning(korvane::gui::WARNING);
        auto dashes = [&](double from, double dbm) {
            return shown.count_along(point(from, dbm), point(from - 2, dbm), 16, warning);
        };
        // 55.5 s ago is before the first report, at 50 s, so the earliest run's threshold must
        // also cover the time ahead of it.
        QVERIFY(dashes(55.5, -72) >= 4);
        QVERIFY(dashes(35.5, -72) >= 4);
        QCOMPARE(dashes(35.5, -60), 0);
        QVERIFY(dashes(15.5, -60) >= 4);
        QCOMPARE(dashes(15.5, -72), 0);
    }

    // With no samples there is no recorded threshold to draw, so the callback's value is used:
    // dashes at -63 and none at -72.
    void without_reports_the_idle_threshold_shows()
    {
        _idle_threshold = -63;
        const Picture shown = picture();
        const QColor warning(korvane::gui::WARNING);
        QVERIFY(shown.count_along(point(35.5, -63), point(33.5, -63), 16, warning) >= 4);
        QCOMPARE(shown.count_along(point(35.5, THRESHOLD), point(33.5, THRESHOLD), 16, warning), 0);
    }

    void a_minute_later_the_old_points_are_gone()
    {
        feed_walk_away();
        _now = NOW + 31; // the near stretch is now older than a minute
        const Picture shown = picture();
        QVERIFY(!_history.samples().empty());
        // The cutoff is NOW - 29: a report exactly 60 s old stays, while the one at NOW - 30, aged
        // 61 s, goes. Nothing was recorded in between, so it was the painting that dropped it.
        QCOMPARE(_history.samples().front().at, NOW - 29);
        QCOMPARE(_history.locks().size(), std::size_t(2));
        // The weak stretch moved left with time.
        QVERIFY(shown.shows(point(20.5 + 31, -80), QColor(korvane::gui::ACCENT)));

        _now = NOW + 50;
        // Called only for the dropping that painting does. With the cutoff at NOW - 10, the last
        // report (NOW - 15) and the lock at NOW - 25 go, and the dead loop at NOW - 8 stays.
        picture();
        QVERIFY(_history.samples().empty());
        QCOMPARE(_history.locks().size(), std::size_t(1));
        QVERIFY(_history.locks().front().dead_loop);
    }

    void recording_keeps_a_minute_and_a_bounded_count()
    {
        // Without any painting: a new point drops those a minute older.
        _chart->hide();
        feed_walk_away();
        // The new report's own time sets the cutoff, here NOW - 20, so the lock at NOW - 25 goes
        // as well.
        _history.add_sample({NOW + 40, -60, -60, THRESHOLD});
        QCOMPARE(_history.samples().front().at, NOW - 20);
        QCOMPARE(_history.locks().size(), std::size_t(1));
        QVERIFY(_history.locks().front().dead_loop);
        // A lock drops old points from both lists: with the cutoff at NOW + 10, only the report at
        // NOW + 40 and this lock remain.
        _history.add_lock({NOW + 70, false});
        QCOMPARE(_history.samples().size(), std::size_t(1));
        QCOMPARE(_history.locks().size(), std::size_t(1));

        // A flood keeps the newest reports only.
        const std::size_t flood = SignalHistory::MAX_SAMPLES + 500;
        for (std::size_t i = 0; i < flood; ++i) {
            _history.add_sample({NOW + 71 + i * 0.001, -60, -60, THRESHOLD});
        }
        QCOMPARE(_history.samples().size(), SignalHistory::MAX_SAMPLES);
        QCOMPARE(_history.samples().back().at, NOW + 71 + (flood - 1) * 0.001);
    }

    void a_late_report_takes_its_place_in_time()
    {
        _history.add_sample({NOW - 10, -60, -60, THRESHOLD});
        _history.add_sample({NOW - 5, -60, -60, THRESHOLD});
        // Comes last but is older than the report at NOW - 5, so it must be inserted, not
        // appended. Other tests rely on this order when they take front() as the oldest point.
        _history.add_sample({NOW - 7, -70, -70, THRESHOLD});
        QCOMPARE(_history.samples()[1].at, NOW - 7);
        QCOMPARE(_history.samples()[2].at, NOW - 5);
    }

    void scrolls_only_while_shown()
    {
        QVERIFY(_chart->scroll_timer().isActive());
        QCOMPARE(_chart->scroll_timer().interval(), SignalChart::SCROLL_INTERVAL_MS);
        _chart->hide();
        QVERIFY(!_chart->scroll_timer().isActive());
        _chart->show();
        QVERIFY(_chart->scroll_timer().isActive());
    }
};

// The chart as the main window keeps and opens it.
class SignalChartInWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ProximityGUI> _window;

    void record_recent(double seconds_ago, double smoothed)
    {
        _window->record_signal(NOW - seconds_ago, smoothed, int(smoothed), THRESHOLD);
    }

private slots:
    void init()
    {
        _window = std::make_unique<ProximityGUI>([](const korvane::Settings&) {}, [] {}, [] {});
        // A fixed clock makes the ages given to record_recent() exact in the picture.
        _window->signal_chart_clock = [] { return NOW; };
        _window->show();
    }

    void cleanup() { _window.reset(); }

    void reports_before_opening_show_when_opened()
    {
        for (int ago = 20; ago >= 10; --ago) {
            record_recent(ago, -55);
        }
        // Nothing is made, drawn or timed before the chart is first opened.
        QVERIFY(!ui::signal_chart());
        _window->show_signal_chart();
        SignalChart* chart = ui::signal_chart();
        QVERIFY(chart->isVisible());
        QCOMPARE(chart->windowTitle(), QStringLiteral("Korvane — sygnał"));
        QVERIFY(Picture(chart).shows(point(15.5, -55), QColor(korvane::gui::ACCENT)));
    }

    void draws_on_new_data_while_open_and_nothing_while_closed()
    {
        _window->show_signal_chart();
        SignalChart* chart = ui::signal_chart();
        QVERIFY(QTest::qWaitForWindowExposed(chart));
        PaintCounter counter(chart);

        record_recent(0, -60);
        QTRY_VERIFY(counter.paints > 0);

        chart->close();
        QVERIFY(!chart->scroll_timer().isActive());
        // Lets paints queued before the close run out before the count restarts, so a later one
        // can only come from the new data.
        QCoreApplication::processEvents();
        counter.paints = 0;
        for (int i = 0; i < 10; ++i) {
            // All ten carry the same time as the report made while the chart was open. Equal times
            // stay separate points, hence 1 + 10 = 11 samples below.
            record_recent(0, -61);
            _window->record_lock(NOW, i % 2 == 0);
        }
        // Gives the event loop time to deliver a paint, if one was scheduled; checking at once
        // would miss it.
        QTest::qWait(50);
        QCOMPARE(counter.paints, 0);
        QVERIFY(!chart->scroll_timer().isActive());
        // Recorded all the same, for the next opening.
        QCOMPARE(_window->signal_history().samples().size(), std::size_t(11));
        QCOMPARE(_window->signal_history().locks().size(), std::size_t(10));

        // The pointer from the first opening is used again: closing hides the chart, and the same
        // object comes back.
        _window->show_signal_chart();
        QVERIFY(chart->scroll_timer().isActive());
        QTRY_VERIFY(counter.paints > 0);
    }

    void without_a_clock_of_its_own_the_chart_reads_the_reports_clock()
    {
        // Reports are stamped with monotonic_seconds(); the chart must age them by it.
        _window->signal_chart_clock = nullptr;
        for (int ago = 20; ago >= 10; --ago) {
            // Stamped from the running clock, so each age grows a little until the chart is
            // painted. At a steady -55 that shift still leaves 15.5 s on the line.
            _window->record_signal(korvane::monotonic_seconds() - ago, -55, -55, THRESHOLD);
        }
        _window->show_signal_chart();
        QVERIFY(Picture(ui::signal_chart()).shows(point(15.5, -55), QColor(korvane::gui::ACCENT)));
    }

    void idle_chart_shows_the_sliders_threshold()
    {
        ui::slider_rssi(*_window)->set(-48);
        _window->show_signal_chart();
        const Picture shown(ui::signal_chart());
        QVERIFY(shown.count_along(point(35.5, -48), point(33.5, -48), 16, QColor(korvane::gui::WARNING)) >= 4);
    }

    void a_click_on_the_status_card_opens_the_chart_data()
    {
        QTest::addColumn<bool>("on_the_label");
        QTest::newRow("on the card's edge") << false;
        QTest::newRow("on the status text") << true;
    }

    void a_click_on_the_status_card_opens_the_chart()
    {
        QFETCH(bool, on_the_label);
        QWidget* target = on_the_label ? static_cast<QWidget*>(ui::lbl_live_rssi(*_window)) : ui::card_status(*_window);
        const QPointF where = on_the_label ? QPointF(target->rect().center()) : QPointF(4, 4);
        QCOMPARE(ui::card_status(*_window)->cursor().shape(), Qt::PointingHandCursor);
        press(target, where);
        // The chart opens on release, so after the press alone it must not exist yet.
        QVERIFY(!ui::signal_chart());
        release(target, where);
        QVERIFY(ui::signal_chart());
        QVERIFY(ui::signal_chart()->isVisible());
    }

    void a_press_that_leaves_the_card_opens_nothing()
    {
        press(ui::card_status(*_window), {4, 4});
        // The point is in the card's own coordinates: y = -30 is above its top edge, so this
        // release does not complete a click.
        release(ui::card_status(*_window), {4, -30});
        QVERIFY(!ui::signal_chart());
    }
};

// Runs two test classes in one program, with the QApplication made first because widgets need it.
// Each test object is gone before the next starts, and |= keeps a failure of either class in the
// exit code.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int status = 0;
    {
        SignalChartTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        SignalChartInWindowTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_signal_chart.moc"
