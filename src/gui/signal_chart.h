#pragma once

#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>

namespace korvane::gui {

// The last minute of the protection signal: every live report and every lock,
// oldest first. The main window keeps it whether or not a chart shows it, so
// a chart opened later has the history a user expects; recording is a push
// and a prune, nothing is drawn.
class SignalHistory {
public:
    static constexpr double SPAN_SECONDS = 60.0;
    // Well above what a device advertises in a minute, so the count bound only
    // matters for a flood.
    static constexpr std::size_t MAX_SAMPLES = 6000;
    static constexpr std::size_t MAX_LOCKS = 600;

    struct Sample {
        double at = 0.0; // seconds of the monotonic clock
        double smoothed = 0.0;
        int current = 0;
        double threshold = 0.0; // what the report was judged against
    };
    struct Lock {
        double at = 0.0;
        bool dead_loop = false; // the watchdog's, not the weak-signal rule's
    };

    void add_sample(const Sample& sample);
    void add_lock(const Lock& lock);
    // Drops what is older than the span before `now`.
    void prune(double now);

    const std::deque<Sample>& samples() const { return _samples; }
    const std::deque<Lock>& locks() const { return _locks; }

private:
    std::deque<Sample> _samples;
    std::deque<Lock> _locks;
    // The latest time recorded: what is older than the span before it goes.
    double _newest = -std::numeric_limits<double>::infinity();
};

// The window that draws a SignalHistory, pruning it as time passes: raw reports as dots, the smoothed
// value as a line, the threshold dashed, weak periods shaded and each lock as
// a marker (a triangle for the weak-signal rule, a diamond for a lost
// device). It draws and ticks only while shown.
class SignalChart : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<double()>;

    static constexpr int WIDTH = 560;
    static constexpr int HEIGHT = 300;
    static constexpr double DBM_TOP = -30;
    static constexpr double DBM_BOTTOM = -100;
    // Reports further apart than the watchdog's silence are not joined.
    static constexpr double LINE_GAP_SECONDS = 6.0;
    static constexpr int SCROLL_INTERVAL_MS = 1000;
    // The plot, in logical pixels: 8 px a second, 3 px a dBm.
    static constexpr QRectF PLOT_AREA{58, 42, 480, 210};

    // `idle_threshold` gives the threshold to show where no report says
    // which one applied (before the first report of the minute).
    explicit SignalChart(SignalHistory& history, std::function<double()> idle_threshold = {},
                         Clock clock = {}, QWidget* parent = nullptr);

    // Where a value of the given age is drawn; values off the axis sit on its edge.
    static QPointF position(double seconds_ago, double dbm);
    // The history changed: repaint if shown.
    void history_changed();

    const QTimer& scroll_timer() const { return _scroll_timer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Esc closes the window, as a dialog's does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _draw_frame(QPainter& painter) const;
    void _draw_legend(QPainter& painter) const;
    void _draw_axes(QPainter& painter) const;
    void _draw_weak_periods(QPainter& painter, double now) const;
    void _draw_threshold(QPainter& painter, double now) const;
    void _draw_locks(QPainter& painter, double now) const;
    void _draw_reports(QPainter& painter, double now) const;
    void _draw_smoothed(QPainter& painter, double now) const;

    SignalHistory& _history;
    std::function<double()> _idle_threshold;
    Clock _clock;
    QTimer _scroll_timer;
};

} // namespace korvane::gui
