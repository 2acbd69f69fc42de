/*
 * Keeps a bounded history of signal reports and locks and paints it as a chart that scrolls with
 * time. SignalHistory holds both lists in time order and drops what is older than its span. Each
 * repaint reads the clock once, prunes the history to that time and draws it in layers, with
 * position() turning an age and a dBm value into a point of the plot. The clock must be the one
 * the reports are stamped with, because a point's place comes from the difference of the two. A
 * timer drives the repaints while the window is shown.
 */
#include "gui/signal_chart.h"

#include "common/monotonic_clock.h"
#include "gui/theme.h"

#include <QKeyEvent>
#include <QLineF>
#include <QPainter>
#include <QPolygonF>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace korvane::gui {

namespace {

constexpr double CARD_MARGIN = 8;
constexpr double CARD_RADIUS = 10;
// The middle height of the legend row: symbols and texts are laid out around it.
constexpr double LEGEND_Y = 24;
constexpr double DOT_RADIUS = 2.5;
constexpr double LINE_WIDTH = 2;
constexpr double MARKER_HALF_WIDTH = 6;
// Out of 255, so about 22 % opaque: the grid, drawn earlier, still shows through the shade.
constexpr int WEAK_SHADE_ALPHA = 56;
constexpr int DBM_STEP = 10;
constexpr int SECONDS_STEP = 10;
constexpr int LABEL_PIXELS = 10;
constexpr int LEGEND_PIXELS = 11;

// Keeps items in time order (they normally come in order, so this appends)
// within the span before the newest and within the count bound.
template <typename Item>
void insert_in_time_order(std::deque<Item>& items, const Item& item, std::size_t bound)
{
    // Items with equal times keep their order of arrival, here and through upper_bound below. A
    // report stamped 3 that comes after one stamped 5 is put before it; the drawing methods rely
    // on this, as they walk the lists from the oldest item to the newest.
    if (items.empty() || items.back().at <= item.at) {
        items.push_back(item);
    } else {
        const auto later = std::upper_bound(items.begin(), items.end(), item.at,
                                            [](double at, const Item& other) { return at < other.at; });
        items.insert(later, item);
    }
    // The front is the oldest item, so a full list gives that one up. A late item older than all
    // the others is then itself the one that goes.
    while (items.size() > bound) {
        items.pop_front();
    }
}

// Stops at the first item that is recent enough, which suffices only because the list is in time
// order. An item exactly at `oldest` stays.
template <typename Item>
void drop_before(std::deque<Item>& items, double oldest)
{
    while (!items.empty() && items.front().at < oldest) {
        items.pop_front();
    }
}

// A value equal to the threshold is not weak: with a threshold of -70, an average of -70 is left
// unshaded and -70.5 is shaded.
bool is_weak(const SignalHistory::Sample& sample)
{
    return sample.smoothed < sample.threshold;
}

QColor colour(const char* name, int alpha = 255)
{
    QColor result(name);
    result.setAlpha(alpha);
    return result;
}

// Flat caps keep the dashes at their length; square or round ones would add half a line width, 1
// px, to both ends of each dash and narrow the gaps.
QPen line_pen(const char* name, Qt::PenStyle style)
{
    QPen pen(colour(name), LINE_WIDTH, style, Qt::FlatCap);
    if (style == Qt::CustomDashLine) {
        pen.setDashPattern({3, 2}); // in line widths: 6 px dashes, 4 px gaps
    }
    return pen;
}

// Points downwards, with its tip 10 px below `top`. _draw_locks() starts the stem of the marker at
// that same offset, so change both together.
QPolygonF triangle_head(double x, double top)
{
    return QPolygonF({QPointF(x - MARKER_HALF_WIDTH, top + 1), QPointF(x + MARKER_HALF_WIDTH, top + 1),
                      QPointF(x, top + 10)});
}

// Its lowest corner is 13 px below `top`, the offset at which _draw_locks() starts the stem of a
// dead_loop marker.
QPolygonF diamond_head(double x, double top)
{
    return QPolygonF({QPointF(x, top + 1), QPointF(x + MARKER_HALF_WIDTH, top + 7), QPointF(x, top + 13),
                      QPointF(x - MARKER_HALF_WIDTH, top + 7)});
}

// Thins a line to what a pixel column can show: of the points falling in one
// column it keeps the first, the lowest, the highest and the last, in their
// order. The stroke looks the same, and a flood of reports costs no more to
// draw than a pixel's worth.
class ColumnThinner {
public:
    // The line is filled through the reference, so it must outlive the thinner. The last column
    // stays pending until the caller calls flush(); destruction does not add it.
    explicit ColumnThinner(QPolygonF& line) : _line(line) {}

    // Points must come from left to right: a change of column in either direction closes the
    // pending one, and coming back to it would start it anew.
    void add(QPointF point)
    {
        const int column = int(std::floor(point.x()));
        if (_count > 0 && column != _column) {
            flush();
        }
        if (_count == 0) {
            _column = column;
            _first = _lowest = _highest = _last = point;
            _lowest_index = _highest_index = 0;
        } else {
            // y grows downwards: the lowest value has the largest y.
            if (point.y() > _lowest.y()) {
                _lowest = point;
                _lowest_index = _count;
            }
            if (point.y() < _highest.y()) {
                _highest = point;
                _highest_index = _count;
            }
            _last = point;
        }
        ++_count;
    }

    void flush()
    {
        if (_count == 0) {
            return;
        }
        // Example: the heights y = 50, 70, 40, 55, 60 in one column give 50, 70, 40, 60. The
        // lowest value (y 70, index 1) came before the highest (y 40, index 2), so it goes first,
        // and 55 is left out.
        append(_first);
        if (_count > 1) {
            const bool lowest_first = _lowest_index < _highest_index;
            append(lowest_first ? _lowest : _highest);
            append(lowest_first ? _highest : _lowest);
            append(_last);
        }
        _count = 0;
    }

private:
    void append(QPointF point)
    {
        // One point can play several parts. With y = 50, 60, 55 the first point is also the
        // highest, so the column adds three points and not four.
        if (_line.isEmpty() || _line.back() != point) {
            _line << point;
        }
    }

    QPolygonF& _line;
    int _column = 0;
    int _count = 0;
    QPointF _first, _lowest, _highest, _last;
    int _lowest_index = 0;
    int _highest_index = 0;
};

} // namespace

void SignalHistory::add_sample(const Sample& sample)
{
    insert_in_time_order(_samples, sample, MAX_SAMPLES);
    // The newest time only grows, so a late report cannot move the span back. If the report is
    // itself older than the span, the prune removes it again at once.
    _newest = std::max(_newest, sample.at);
    prune(_newest);
}

void SignalHistory::add_lock(const Lock& lock)
{
    insert_in_time_order(_locks, lock, MAX_LOCKS);
    _newest = std::max(_newest, lock.at);
    prune(_newest);
}

// Ages both lists by the same limit, so a new report also removes old locks. paintEvent() calls it
// too, with the chart's clock, because adding items ages nothing while no reports come in.
void SignalHistory::prune(double now)
{
    drop_before(_samples, now - SPAN_SECONDS);
    drop_before(_locks, now - SPAN_SECONDS);
}

// Qt::Window gives the chart a window of its own even when it has a parent. An empty clock falls
// back to monotonic_seconds(); an empty idle_threshold means no threshold line while there are no
// reports.
SignalChart::SignalChart(SignalHistory& history, std::function<double()> idle_threshold, Clock clock,
                         QWidget* parent)
    : QWidget(parent, Qt::Window),
      _history(history),
      _idle_threshold(std::move(idle_threshold)),
      _clock(clock ? std::move(clock) : Clock(&monotonic_seconds))
{
    setWindowTitle(QStringLiteral("Korvane — sygnał"));
    setFixedSize(WIDTH, HEIGHT);
    // Tells Qt not to clear the background before painting, so _draw_frame() has to cover the
    // whole window at each repaint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    _scroll_timer.setInterval(SCROLL_INTERVAL_MS);
    // QWidget::update has several overloads; qOverload<>() picks the one without arguments, which
    // repaints the whole widget.
    connect(&_scroll_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// Age 0 lies on the right edge of the plot and an age of SPAN_SECONDS on the left one. The value
// is clamped, so a reading beyond the scale sits on the top or bottom edge. The age is not
// clamped: older or future times fall outside the plot, where the clip in paintEvent() cuts them
// off.
QPointF SignalChart::position(double seconds_ago, double dbm)
{
    const double x = PLOT_AREA.right() - seconds_ago / SignalHistory::SPAN_SECONDS * PLOT_AREA.width();
    const double shown = std::clamp(dbm, DBM_BOTTOM, DBM_TOP);
    const double y = PLOT_AREA.top() + (DBM_TOP - shown) / (DBM_TOP - DBM_BOTTOM) * PLOT_AREA.height();
    return {x, y};
}

// Skipping a hidden chart loses nothing: showEvent() asks for a repaint, and a repaint reads the
// history from the start.
void SignalChart::history_changed()
{
    if (isVisible()) {
        update();
    }
}

void SignalChart::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The picture scrolls with time only while someone can see it.
    _scroll_timer.start();
    update();
}

void SignalChart::hideEvent(QHideEvent* event)
{
    _scroll_timer.stop();
    QWidget::hideEvent(event);
}

void SignalChart::keyPressEvent(QKeyEvent* event)
{
    // Escape with a modifier held is left to QWidget, like the other keys.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SignalChart::paintEvent(QPaintEvent*)
{
    // One reading of the clock serves all the layers; separate readings would shift them against
    // one another.
    const double now = _clock();
    _history.prune(now);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    _draw_frame(painter);
    _draw_legend(painter);
    _draw_axes(painter);

    // The clip keeps lines, dots and markers near the edges from running over the axis labels.
    // Within it the order matters: the shade goes first so that it tints no line, and the average
    // goes last so that the dots do not hide it.
    painter.save();
    painter.setClipRect(PLOT_AREA);
    _draw_weak_periods(painter, now);
    _draw_threshold(painter, now);
    _draw_locks(painter, now);
    _draw_reports(painter, now);
    _draw_smoothed(painter, now);
    painter.restore();

    if (_history.samples().empty() && _history.locks().empty()) {
        painter.setPen(colour(TEXT_SECONDARY));
        painter.setFont(ui_pixel_font(13));
        painter.drawText(PLOT_AREA, Qt::AlignCenter, QStringLiteral("Brak odczytów z ostatniej minuty"));
    }
}

void SignalChart::_draw_frame(QPainter& painter) const
{
    // At fractional scales the window owns device pixels that rect() only
    // partly covers; overfill, the paint clip keeps it to the window.
    painter.fillRect(QRectF(rect()).adjusted(-1, -1, 1, 1), colour(BG_DARK));
    painter.setPen(QPen(colour(CARD_BORDER), 1));
    painter.setBrush(colour(CARD_BG));
    // The extra half pixel puts the 1 px border on pixel centres, so its straight sides stay sharp
    // at a scale of 1.
    const QRectF card = QRectF(rect()).adjusted(CARD_MARGIN + 0.5, CARD_MARGIN + 0.5, -CARD_MARGIN - 0.5,
                                                -CARD_MARGIN - 0.5);
    painter.drawRoundedRect(card, CARD_RADIUS, CARD_RADIUS);
    // A brush left set would make the drawRect() in _draw_axes() fill the plot and cover the grid
    // lines just drawn.
    painter.setBrush(Qt::NoBrush);
}

void SignalChart::_draw_legend(QPainter& painter) const
{
    const QFont font = ui_pixel_font(LEGEND_PIXELS);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(colour(TEXT_SECONDARY));
    painter.drawText(QRectF(CARD_MARGIN, LEGEND_Y - 10, PLOT_AREA.left() - CARD_MARGIN - 6, 20),
                     Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("dBm"));

    enum class Symbol { dot, line, dashes, shade, triangle, diamond };
    const std::pair<Symbol, QString> entries[] = {
        {Symbol::dot, QStringLiteral("Odczyt")},        {Symbol::line, QStringLiteral("EMA")},
        {Symbol::dashes, QStringLiteral("Próg")},       {Symbol::shade, QStringLiteral("Słaby sygnał")},
        {Symbol::triangle, QStringLiteral("Blokada")}, {Symbol::diamond, QStringLiteral("Utrata sygnału")},
    };
    constexpr double symbol_width = 14;
    double x = PLOT_AREA.left();
    for (const auto& [symbol, text] : entries) {
        const double mid = x + symbol_width / 2;
        // Each symbol sets its own pen and brush; restoring them brings back the text colour for
        // the label that follows.
        painter.save();
        switch (symbol) {
        case Symbol::dot:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour(TEXT_SECONDARY));
            painter.drawEllipse(QPointF(mid, LEGEND_Y), DOT_RADIUS, DOT_RADIUS);
            break;
        case Symbol::line:
            painter.setPen(QPen(colour(ACCENT), LINE_WIDTH, Qt::SolidLine, Qt::RoundCap));
            // The round caps add 1 px at each end, so the line from x + 1 to x + 13 fills the
            // symbol's 14 px.
            painter.drawLine(QPointF(x + 1, LEGEND_Y), QPointF(x + symbol_width - 1, LEGEND_Y));
            break;
        case Symbol::dashes:
            painter.setPen(line_pen(WARNING, Qt::CustomDashLine));
            painter.drawLine(QPointF(x, LEGEND_Y), QPointF(x + symbol_width, LEGEND_Y));
            break;
        case Symbol::shade:
            painter.fillRect(QRectF(x + 2, LEGEND_Y - 6, symbol_width - 4, 12), colour(DANGER, WEAK_SHADE_ALPHA));
            break;
        case Symbol::triangle:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour(DANGER));
            painter.drawPolygon(triangle_head(mid, LEGEND_Y - 6));
            break;
        case Symbol::diamond:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour(DANGER));
            painter.drawPolygon(diamond_head(mid, LEGEND_Y - 7));
            break;
        }
        painter.restore();
        x += symbol_width + 4;
        // Entries are laid out by measured text width and never wrap, so a longer label pushes the
        // later ones to the right within a window of fixed size.
        const double text_width = metrics.horizontalAdvance(text);
        painter.drawText(QRectF(x, LEGEND_Y - 10, text_width + 2, 20), Qt::AlignLeft | Qt::AlignVCenter, text);
        x += text_width + 14;
    }
}

void SignalChart::_draw_axes(QPainter& painter) const
{
    painter.save();
    // Hairlines stay crisp: antialiased they would smear over two pixels.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(colour(CARD_BORDER), 1));
    // The grid leaves out both ends of the scale, where the frame drawn below already has its
    // lines. The label loops further down include them.
    for (int dbm = int(DBM_BOTTOM) + DBM_STEP; dbm < int(DBM_TOP); dbm += DBM_STEP) {
        // The two coordinates do not depend on each other, so the one not needed here is passed as
        // 0; the other methods do the same.
        const double y = position(0, dbm).y();
        painter.drawLine(QPointF(PLOT_AREA.left(), y), QPointF(PLOT_AREA.right(), y));
    }
    for (int ago = SECONDS_STEP; ago < int(SignalHistory::SPAN_SECONDS); ago += SECONDS_STEP) {
        const double x = position(ago, 0).x();
        painter.drawLine(QPointF(x, PLOT_AREA.top()), QPointF(x, PLOT_AREA.bottom()));
    }
    painter.setPen(QPen(colour(TICK_COLOUR), 1));
    painter.drawRect(PLOT_AREA);
    painter.restore();

    painter.setFont(ui_pixel_font(LABEL_PIXELS));
    painter.setPen(colour(TEXT_SECONDARY));
    for (int dbm = int(DBM_BOTTOM); dbm <= int(DBM_TOP); dbm += DBM_STEP) {
        const double y = position(0, dbm).y();
        painter.drawText(QRectF(CARD_MARGIN, y - 8, PLOT_AREA.left() - CARD_MARGIN - 6, 16),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(dbm));
    }
    for (int ago = 0; ago <= int(SignalHistory::SPAN_SECONDS); ago += SECONDS_STEP) {
        const double x = position(ago, 0).x();
        const QString text = ago == 0 ? QStringLiteral("teraz") : QStringLiteral("%1 s").arg(ago);
        painter.drawText(QRectF(x - 30, PLOT_AREA.bottom() + 3, 60, 16), Qt::AlignHCenter | Qt::AlignTop, text);
    }
}

void SignalChart::_draw_weak_periods(QPainter& painter, double now) const
{
    const auto& samples = _history.samples();
    const QColor shade = colour(DANGER, WEAK_SHADE_ALPHA);
    painter.save();
    // Bands of one period must not overlap at their seams and darken there.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The band being gathered, as its start and end times. Joining neighbouring reports into one
    // rectangle avoids seams between them.
    std::optional<std::pair<double, double>> period;
    auto fill = [&] {
        if (period) {
            const double left = position(now - period->first, 0).x();
            const double right = position(now - period->second, 0).x();
            painter.fillRect(QRectF(left, PLOT_AREA.top(), right - left, PLOT_AREA.height()), shade);
        }
        period.reset();
    };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& sample = samples[i];
        if (!is_weak(sample)) {
            fill();
            continue;
        }
        // Weak until the next report, or until the silence is too long to say.
        const double next = i + 1 < samples.size() ? samples[i + 1].at : now;
        const double end = std::min(next, sample.at + LINE_GAP_SECONDS);
        // A weak report lasts until the next one, so the next weak report starts just where the
        // band ends and extends it. Weak reports at 10 and 11 s and a strong one at 12 s give one
        // band from 10 to 12 s, provided LINE_GAP_SECONDS is at least 1. After a longer silence
        // the band is closed and a new one begins.
        if (period && period->second >= sample.at) {
            period->second = std::max(period->second, end);
        } else {
            fill();
            period = std::make_pair(sample.at, end);
        }
    }
    fill();
    painter.restore();
}

void SignalChart::_draw_threshold(QPainter& painter, double now) const
{
    painter.save();
    painter.setPen(line_pen(WARNING, Qt::CustomDashLine));
    auto draw = [&](double from, double to, double threshold) {
        const double y = position(0, threshold).y();
        painter.drawLine(QPointF(position(now - from, 0).x(), y), QPointF(position(now - to, 0).x(), y));
    };
    const auto& samples = _history.samples();
    if (samples.empty()) {
        // Without reports there is no recorded threshold, so the callback's present value is drawn
        // across the whole width.
        if (_idle_threshold) {
            draw(now - SignalHistory::SPAN_SECONDS, now, _idle_threshold());
        }
        painter.restore();
        return;
    }
    // Each run of protection has its own threshold; the first one in view
    // reaches back to the left edge.
    double from = now - SignalHistory::SPAN_SECONDS;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A run ends where the next report carries another threshold. With -70, -70 and -65
        // reported 50, 30 and 10 s ago, the -70 line goes from the left edge to 10 s ago and the
        // -65 line from there to now. Each run is drawn as one line so that its dashes do not
        // restart at every report.
        const bool last_of_run = i + 1 == samples.size() || samples[i + 1].threshold != samples[i].threshold;
        if (last_of_run) {
            const double to = i + 1 == samples.size() ? now : samples[i + 1].at;
            draw(from, to, samples[i].threshold);
            from = to;
        }
    }
    painter.restore();
}

void SignalChart::_draw_locks(QPainter& painter, double now) const
{
    painter.save();
    const double top = PLOT_AREA.top();
    for (const auto& lock : _history.locks()) {
        const double x = position(now - lock.at, 0).x();
        painter.setPen(line_pen(DANGER, lock.dead_loop ? Qt::DotLine : Qt::SolidLine));
        // The stem begins at the lower tip of its head, 13 px down for the diamond and 10 px for
        // the triangle.
        painter.drawLine(QPointF(x, top + (lock.dead_loop ? 13 : 10)), QPointF(x, PLOT_AREA.bottom()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour(DANGER));
        painter.drawPolygon(lock.dead_loop ? diamond_head(x, top) : triangle_head(x, top));
    }
    painter.restore();
}

void SignalChart::_draw_reports(QPainter& painter, double now) const
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour(TEXT_SECONDARY));
    // Reports of one pixel column with the same value cover one another:
    // each is drawn once, so a flood of reports costs no more than a pixel's worth.
    int column = std::numeric_limits<int>::min();
    // The values already drawn in the present column. One column's list is enough, since time
    // order means that a column once left does not come back.
    QVarLengthArray<int, 16> drawn;
    for (const auto& sample : _history.samples()) {
        const QPointF centre = position(now - sample.at, sample.current);
        const int here = int(std::floor(centre.x()));
        if (here != column) {
            column = here;
            drawn.clear();
        }
        if (std::find(drawn.begin(), drawn.end(), sample.current) != drawn.end()) {
            continue;
        }
        drawn.append(sample.current);
        painter.drawEllipse(centre, DOT_RADIUS, DOT_RADIUS);
    }
    painter.restore();
}

void SignalChart::_draw_smoothed(QPainter& painter, double now) const
{
    painter.save();
    painter.setPen(QPen(colour(ACCENT), LINE_WIDTH, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    QPolygonF stretch;
    ColumnThinner thinner(stretch);
    double previous_at = 0;
    // The thinner still holds the newest column, so it has to be emptied into `stretch` before the
    // size is looked at. Clearing `stretch` afterwards keeps the thinner usable, as it refers to
    // the same polygon.
    auto flush = [&] {
        thinner.flush();
        if (stretch.size() == 1) {
            // A lone report still shows where the average stood.
            painter.drawPoint(stretch.front());
        } else if (stretch.size() > 1) {
            // Segment by segment: Qt fills one long zigzag polyline as a single
            // self-overlapping path, several times slower than its segments.
            QVarLengthArray<QLineF, 512> segments;
            for (qsizetype i = 1; i < stretch.size(); ++i) {
                segments.append(QLineF(stretch[i - 1], stretch[i]));
            }
            painter.drawLines(segments.data(), int(segments.size()));
        }
        stretch.clear();
    };
    for (const auto& sample : _history.samples()) {
        if (!stretch.isEmpty() && sample.at - previous_at > LINE_GAP_SECONDS) {
            flush();
        }
        thinner.add(position(now - sample.at, sample.smoothed));
        previous_at = sample.at;
    }
    // Draws what the loop left pending, the newest column included; with an empty history it draws
    // nothing.
    flush();
    painter.restore();
}

} // namespace korvane::gui
