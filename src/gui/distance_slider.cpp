/*
 * Shows a signal threshold in whole dBm as a thumb on a horizontal track, with stronger values on
 * the left. State lives in the slider: _draw turns it into a list of items, and a child canvas
 * paints that list and hands mouse positions back. Mouse, keyboard and assistive technology all
 * change the value through set_by_user, which also runs the command, while set changes it
 * silently. Both pass through _update_direction and then _store, in that order, because _store
 * redraws with the new direction.
 */
#include "gui/distance_slider.h"

#include "common/log.h"
#include "gui/lanczos.h"
#include "gui/resources.h"
#include "gui/theme.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace korvane::gui {

namespace {

constexpr double THUMB_REACH = 22;    // how close counts as on the thumb
constexpr double HALO_RADIUS = 17;
constexpr double TRACK_WIDTH = 6;
constexpr double TICK_HALF_LENGTH = 7;
constexpr double LABEL_OFFSET = 22;   // value text and end labels below the track
constexpr double END_LABEL_ROOM = 45; // closer than this the value text would cover the label
constexpr double LAPTOP_X = 22;
constexpr double FOCUS_RING_RADIUS = 8;
constexpr int PAGE_STEP = 5;

// What a screen reader finds: a slider with the threshold as its value, and
// none of the canvas it is drawn on.
class DistanceSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit DistanceSliderAccessible(DistanceSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    // The cast to the value interface matters: that base sits at its own address within the
    // object, and a void pointer made from anything else would be read wrongly.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return DistanceSlider::spoken_value(slider()->get());
        return QAccessibleWidget::text(type);
    }

    // These three answers agree with each other, so the canvas child stays hidden from assistive
    // technology.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QVariant currentValue() const override { return slider()->get(); }
    // Assistive technology sets the value for the user.
    void setCurrentValue(const QVariant& value) override
    {
        bool number = false;
        const double wanted = value.toDouble(&number);
        // Text that is no number, NaN and infinity are dropped. The rest is truncated and clamped,
        // so -72.8 becomes -72, and the command runs as it does for a mouse change.
        if (number && std::isfinite(wanted))
            slider()->set_by_user(clamp_threshold(wanted));
    }
    QVariant maximumValue() const override { return DistanceSlider::RSSI_MAX; }
    QVariant minimumValue() const override { return DistanceSlider::RSSI_MIN; }
    QVariant minimumStepSize() const override { return 1; }

private:
    DistanceSlider* slider() const { return static_cast<DistanceSlider*>(widget()); }
};

// Qt offers the factory other classes too; null leaves those to their usual interface. The class
// name check is what makes the cast to DistanceSlider valid.
QAccessibleInterface* distance_slider_accessible(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String(DistanceSlider::staticMetaObject.className()) && object->isWidgetType())
        return new DistanceSliderAccessible(static_cast<DistanceSlider*>(object));
    return nullptr;
}

} // namespace

// Paints the slider's item list and hands the pointer to the slider.
class DistanceCanvas : public QWidget {
public:
    explicit DistanceCanvas(DistanceSlider* slider)
        : QWidget(slider), _slider(slider)
    {
        // Without tracking, moves arrive only while a button is down, and the hover halo would
        // never appear.
        setMouseTracking(true);
        // Focus belongs to the slider itself, which handles the keys.
        setFocusPolicy(Qt::NoFocus);
        // Qt no longer clears the background, so paintEvent has to cover the whole canvas itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // At fractional scales the canvas owns device pixels that rect() only
        // partly covers; overfill, the paint clip keeps it to the canvas.
        painter.fillRect(QRectF(rect()).adjusted(-1, -1, 1, 1), QColor(CARD_BG));
        for (const CanvasItem& item : _slider->items()) {
            paint(painter, item);
        }
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            _slider->_on_press(event->position());
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        // A move event names no single button, so the held ones are tested: with the left one down
        // it is a drag, otherwise a hover.
        if (event->buttons() & Qt::LeftButton) {
            _slider->_on_drag(event->position());
        } else {
            _slider->_on_motion(event->position());
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            _slider->_on_release();
        }
    }

private:
    // The painter's state carries over from item to item. A hairline turns antialiasing off, so
    // the circle and ring cases turn it on again.
    static void paint(QPainter& painter, const CanvasItem& item)
    {
        switch (item.kind) {
        case CanvasItem::Kind::line:
            // Hairlines stay crisp: antialiased they would smear over two pixels.
            painter.setRenderHint(QPainter::Antialiasing, item.size > 1);
            painter.setPen(QPen(item.colour, item.size, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(item.from, item.to);
            break;
        case CanvasItem::Kind::circle:
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(item.colour);
            painter.drawEllipse(item.from, item.size, item.size);
            break;
        case CanvasItem::Kind::picture:
            // The item's point is the picture's centre, while drawImage wants the top left corner.
            painter.drawImage(item.from - QPointF(item.picture.width() / 2.0, item.picture.height() / 2.0),
                              item.picture);
            break;
        case CanvasItem::Kind::ring:
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(item.colour, item.size));
            painter.setBrush(Qt::NoBrush);
            // For a ring, the two points are opposite corners of the rectangle.
            painter.drawRoundedRect(QRectF(item.from, item.to), FOCUS_RING_RADIUS, FOCUS_RING_RADIUS);
            break;
        case CanvasItem::Kind::text: {
            painter.setPen(item.colour);
            painter.setFont(item.font);
            // The box reaches 100 to each side and 30 up and down, so centring in it puts the
            // text's middle on the item's point.
            const QRectF box(item.from.x() - 100, item.from.y() - 30, 200, 60);
            painter.drawText(box, Qt::AlignCenter, item.text);
            break;
        }
        }
    }

    DistanceSlider* _slider;
};

namespace {

CanvasItem line(const QString& tag, QPointF from, QPointF to, const char* colour, double width)
{
    CanvasItem item;
    item.kind = CanvasItem::Kind::line;
    item.tag = tag;
    item.from = from;
    item.to = to;
    item.colour = QColor(colour);
    item.size = width;
    return item;
}

CanvasItem text(const QString& tag, QPointF centre, const QString& content, const QFont& font, const char* colour)
{
    CanvasItem item;
    item.kind = CanvasItem::Kind::text;
    item.tag = tag;
    item.from = centre;
    item.text = content;
    item.font = font;
    item.colour = QColor(colour);
    return item;
}

} // namespace

// NaN falls back to the default because clamp_threshold cannot take it. The previous value starts
// equal to the current one, so the first real change decides the direction.
DistanceSlider::DistanceSlider(QWidget* parent, std::function<void(int)> command, double initial_value)
    : QFrame(parent),
      command(std::move(command)),
      _value(std::isnan(initial_value) ? Settings::THRESHOLD_DEFAULT : clamp_threshold(initial_value)),
      _prev_value(_value)
{
    // A function static runs once per process, so further sliders do not install the factory
    // again.
    static const bool accessible_installed = (QAccessible::installFactory(distance_slider_accessible), true);
    (void)accessible_installed;
    setFrameShape(QFrame::NoFrame);
    // As the buttons: Tab reaches it, a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // Must precede _draw, which chooses between pictures and glyphs by the outcome.
    _load_images();
    canvas = new DistanceCanvas(this);
    canvas->setObjectName(QStringLiteral("canvas"));
    canvas->setGeometry(5, 5, canvas_w, canvas_h);
    // Leaves a margin of 5 pixels at the left, top and right of the canvas, and none below it.
    setFixedSize(canvas_w + 10, canvas_h + 5);
    _draw();
    renew_accessible_interface(this);
}

// Loading is all or nothing: one unreadable file empties the map and _draw uses glyphs for every
// icon, so pictures and glyphs never mix. The keys here must match those _draw looks up.
void DistanceSlider::_load_images()
{
    const std::pair<const char*, const char*> files[] = {
        {"laptop", "laptop.png"}, {"lewo", "bieg_lewo.png"}, {"prawo", "bieg_prawo.png"}};
    _images_ok = true;
    for (const auto& [key, file] : files) {
        const QString path = resource_path(QString::fromUtf8(file));
        QImageReader reader(path);
        const QImage image = reader.read();
        if (image.isNull()) {
            log_line(QStringLiteral("[DistanceSlider] Nie udało się załadować ikon: %1: %2")
                         .arg(path, reader.errorString()));
            _images_ok = false;
            _tk_images.clear();
            return;
        }
        _tk_images[QString::fromUtf8(key)] = lanczos_resize(image, QSize(ICON_SIZE, ICON_SIZE));
    }
}

int DistanceSlider::get() const
{
    return _value;
}

// For values set by the program: the command is not called. NaN leaves everything as it was, and
// -120 ends up as -90.
void DistanceSlider::set(double value)
{
    if (std::isnan(value)) {
        return;
    }
    const int new_value = clamp_threshold(value);
    _update_direction(new_value);
    _store(new_value);
}

// The command comes last, so it sees the slider already updated. It runs even when the value is
// unchanged, for example when a drag moves a pixel within the same dBm; keyPressEvent makes its
// own check first.
void DistanceSlider::set_by_user(int value)
{
    const int new_value = clamp_threshold(value);
    _update_direction(new_value);
    _store(new_value);
    if (command) {
        command(_value);
    }
}

void DistanceSlider::_store(int new_value)
{
    // Compared before the value is overwritten, so that assistive technology hears of real changes
    // only.
    const bool changed = new_value != _value;
    _value = new_value;
    _draw();
    if (changed) {
        QAccessibleValueChangeEvent event(this, _value);
        QAccessible::updateAccessibility(&event);
    }
}

// Uses the true minus sign, so -70 gives "−70 dBm", whereas the text drawn under the thumb has a
// plain hyphen.
QString DistanceSlider::spoken_value(int value)
{
    const QString number = QString::number(std::abs(value));
    return (value < 0 ? QChar(0x2212) + number : number) + QStringLiteral(" dBm");
}

// Left and Up raise the value because the strong end is on the left: from -70, Left gives -69.
// Home therefore goes to the maximum. A page step may overshoot, as -42 plus 5 does, and
// set_by_user clamps it to -40. Other keys go to the base class.
void DistanceSlider::keyPressEvent(QKeyEvent* event)
{
    int wanted = _value;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        wanted = _value + 1;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        wanted = _value - 1;
        break;
    case Qt::Key_PageUp:
        wanted = _value + PAGE_STEP;
        break;
    case Qt::Key_PageDown:
        wanted = _value - PAGE_STEP;
        break;
    case Qt::Key_Home:
        wanted = RSSI_MAX;
        break;
    case Qt::Key_End:
        wanted = RSSI_MIN;
        break;
    default:
        QFrame::keyPressEvent(event);
        return;
    }
    // Accepted even at an end, so the key does not travel on to the parent widget.
    event->accept();
    // At an end the value stays, and nobody is told of a change that did not happen.
    if (clamp_threshold(wanted) != _value) {
        set_by_user(wanted);
    }
}

void DistanceSlider::focusInEvent(QFocusEvent* event)
{
    QFrame::focusInEvent(event);
    // The old flag is passed in because focusOutEvent keeps it while a popup or another window has
    // the focus.
    _keyboard_focus = shows_focus_ring(event->reason(), _keyboard_focus);
    _draw();
}

void DistanceSlider::focusOutEvent(QFocusEvent* event)
{
    QFrame::focusOutEvent(event);
    // Back from a popup or another window, the focus shows as it did.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
        _keyboard_focus = false;
    }
    _draw();
}

// The track spans 50 dBm over 265 pixels from x = 50, or 5.3 pixels per dBm. A value 10 below the
// maximum lies at 50 + 10 * 265 / 50 = 103.
double DistanceSlider::x_from_value(int value)
{
    // Multiplying before dividing keeps ties between two values exact.
    return 50 + (RSSI_MAX - value) * 265.0 / 50;
}

// The inverse of x_from_value: x = 103 gives 53 * 50 / 265 = 10 below the maximum. Clamping first
// makes a pointer dragged past either end give that end's value.
int DistanceSlider::value_from_x(double x)
{
    const double clamped = std::clamp(x, 50.0, 315.0);
    // std::nearbyint rounds ties to even in the default rounding mode.
    return static_cast<int>(std::nearbyint(RSSI_MAX - (clamped - 50) * 50 / 265));
}

// A falling value moves the thumb right, a rising one left. An equal value keeps the last
// direction, so the figure does not turn round when nothing moved.
void DistanceSlider::_update_direction(int new_value)
{
    if (new_value < _prev_value) {
        _direction = Direction::right;
    } else if (new_value > _prev_value) {
        _direction = Direction::left;
    }
    _prev_value = new_value;
}

// The reach is a square, not a circle: 20 pixels off on both axes still counts, 22 on either does
// not.
bool DistanceSlider::_near_thumb(QPointF point) const
{
    return std::abs(point.x() - x_from_value(_value)) < THUMB_REACH && std::abs(point.y() - track_y) < THUMB_REACH;
}

// Gives the first match, which matters for ticks, as they share one tag. The pointer is good only
// until the next _draw, which clears the list.
const CanvasItem* DistanceSlider::item(const QString& tag) const
{
    const auto found = std::find_if(_items.begin(), _items.end(), [&](const CanvasItem& i) { return i.tag == tag; });
    return found == _items.end() ? nullptr : &*found;
}

// Rebuilds the whole list from the current state. Items are painted in the order they are added,
// so later ones cover earlier ones.
void DistanceSlider::_draw()
{
    // Qt may ask for a redraw while the frame is still being built.
    if (canvas == nullptr) {
        return;
    }
    _items.clear();
    const double px = x_from_value(_value);
    const double ty = track_y;
    const QFont glyph_font = emoji_font(16);

    _items.push_back(line(QStringLiteral("track"), {double(track_left), ty}, {double(track_right), ty}, TRACK_BG,
                          TRACK_WIDTH));
    // Skipped when there is at most a pixel to fill, since the round line ends would still paint a
    // coloured blob there.
    if (px > track_left + 1) {
        _items.push_back(line(QStringLiteral("fill"), {double(track_left), ty}, {px, ty}, TRACK_FILL, TRACK_WIDTH));
    }

    auto picture_or_glyph = [&](const QString& tag, QPointF centre, const QString& key, const QString& glyph) {
        CanvasItem item;
        item.tag = tag;
        item.from = centre;
        if (_images_ok) {
            item.kind = CanvasItem::Kind::picture;
            item.picture = _tk_images.at(key);
        } else {
            item.kind = CanvasItem::Kind::text;
            item.text = glyph;
            item.font = glyph_font;
            item.colour = QColor(TEXT_PRIMARY);
        }
        _items.push_back(item);
    };

    picture_or_glyph(QStringLiteral("laptop"), {LAPTOP_X, ty}, QStringLiteral("laptop"), QStringLiteral("💻"));

    // Stops short of the maximum, so the near end gets no tick.
    for (int tick = -80; tick < RSSI_MAX; tick += 10) {
        const double tx = x_from_value(tick);
        _items.push_back(line(QStringLiteral("tick"), {tx, ty - TICK_HALF_LENGTH}, {tx, ty + TICK_HALF_LENGTH},
                              TICK_COLOUR, 1));
    }

    // Added before the thumb so that it lies beneath it. Dragging counts on its own because hover
    // is not updated while the button is held.
    if (_hover || _dragging) {
        CanvasItem halo;
        halo.kind = CanvasItem::Kind::circle;
        halo.tag = QStringLiteral("halo");
        halo.from = {px, ty};
        halo.colour = QColor(THUMB_GLOW);
        halo.size = HALO_RADIUS;
        _items.push_back(halo);
    }

    picture_or_glyph(QStringLiteral("thumb"), {px, ty},
                     _direction == Direction::left ? QStringLiteral("lewo") : QStringLiteral("prawo"),
                     QStringLiteral("🚶"));

    _items.push_back(text(QStringLiteral("value"), {px, ty + LABEL_OFFSET}, QStringLiteral("%1 dBm").arg(_value),
                          ui_font(9, true), TEXT_PRIMARY));
    // Each end label gives way when the value text comes within 45 pixels: with the thumb 40
    // pixels from the left end, "blisko" is left out.
    if (std::abs(px - track_left) > END_LABEL_ROOM) {
        _items.push_back(text(QStringLiteral("blisko"), {double(track_left), ty + LABEL_OFFSET},
                              QStringLiteral("blisko"), ui_font(7), TEXT_SECONDARY));
    }
    if (std::abs(px - track_right) > END_LABEL_ROOM) {
        _items.push_back(text(QStringLiteral("daleko"), {double(track_right), ty + LABEL_OFFSET},
                              QStringLiteral("daleko"), ui_font(7), TEXT_SECONDARY));
    }
    if (hasFocus() && _keyboard_focus) {
        // The buttons' ring: one pixel on the canvas's edge, clear of everything drawn.
        CanvasItem ring;
        ring.kind = CanvasItem::Kind::ring;
        ring.tag = QStringLiteral("focus");
        // A one-pixel line centred on half a pixel fills exactly one row or column of pixels.
        ring.from = {0.5, 0.5};
        ring.to = {canvas_w - 0.5, canvas_h - 0.5};
        ring.colour = QColor(FOCUS_OUTLINE);
        ring.size = 1;
        _items.push_back(ring);
    }
    // Only schedules the repaint; the canvas reads the list later, in its paintEvent.
    canvas->update();
}

void DistanceSlider::_set_from_user(QPointF point)
{
    set_by_user(value_from_x(point.x()));
}

// Pressing the thumb only takes hold of it, so the value does not jump. Pressing elsewhere moves
// the value there once without starting a drag, so _on_drag ignores further movement until the
// thumb itself is pressed.
void DistanceSlider::_on_press(QPointF point)
{
    if (_near_thumb(point)) {
        _dragging = true;
        return;
    }
    _set_from_user(point);
}

void DistanceSlider::_on_drag(QPointF point)
{
    if (_dragging) {
        _set_from_user(point);
    }
}

void DistanceSlider::_on_release()
{
    _dragging = false;
    // Removes the halo if only the drag was keeping it.
    _draw();
}

void DistanceSlider::_on_motion(QPointF point)
{
    const bool hover = _near_thumb(point);
    // Redraws and changes the cursor only on entering or leaving the thumb, not on every pointer
    // move.
    if (hover == _hover) {
        return;
    }
    _hover = hover;
    _draw();
    if (_hover) {
        canvas->setCursor(Qt::PointingHandCursor);
    } else {
        canvas->unsetCursor();
    }
}

} // namespace korvane::gui
