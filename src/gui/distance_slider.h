#pragma once

#include "common/settings.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QFocusEvent;
class QKeyEvent;

namespace korvane::gui {

class DistanceCanvas;

// One thing drawn on the slider's canvas. The canvas paints the list in order,
// later items on top; keeping the list lets a redraw start from scratch.
struct CanvasItem {
    enum class Kind { line, circle, picture, text, ring };
    Kind kind = Kind::line;
    // What the item shows: "track", "fill", "laptop", "tick", "halo",
    // "thumb", "value", "blisko", "daleko" or "focus".
    QString tag;
    QPointF from; // start of a line, top left of a ring; centre of every other kind
    QPointF to;   // end of a line, bottom right of a ring
    QColor colour;
    double size = 0; // width of a line or a ring, radius of a circle
    QImage picture;
    QString text; // the text, or the glyph that stands in for a picture
    QFont font;
};

// The RSSI threshold shown as a distance: a laptop at the near end of a
// track and a walking person as the thumb, facing the way it last moved.
class DistanceSlider : public QFrame {
    Q_OBJECT

public:
    static constexpr int RSSI_MIN = Settings::THRESHOLD_MIN; // far end, right
    static constexpr int RSSI_MAX = Settings::THRESHOLD_MAX; // near end, left
    static constexpr int ICON_SIZE = 32;

    enum class Direction { left, right };

    explicit DistanceSlider(QWidget* parent = nullptr, std::function<void(int)> command = {},
                            double initial_value = Settings::THRESHOLD_DEFAULT);

    int get() const;
    // Truncates toward zero, clamps, turns the walker and redraws; does not
    // call command. NaN is ignored.
    void set(double value);

    // Told of every value the user sets, after the redraw.
    std::function<void(int)> command;

    static double x_from_value(int value);
    static int value_from_x(double x);

    // The value as a screen reader says it: "−70 dBm", with the minus sign
    // that speech reads as "minus".
    static QString spoken_value(int value);
    // Sets the value as a drag would (the walker turns, command is told);
    // what the keys and assistive technology do.
    void set_by_user(int value);

    // What the canvas draws, in order: the slider's picture as a list.
    const std::vector<CanvasItem>& items() const { return _items; }
    const CanvasItem* item(const QString& tag) const;

protected:
    // Arrows by 1 dBm, Page Up and Page Down by 5, Home and End to the near
    // and the far end; Left and Right move the walker the way they point.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Hands its pointer events to the handlers below.
    friend class DistanceCanvas;

    void _update_direction(int new_value);
    void _draw();
    bool _near_thumb(QPointF point) const;

    void _on_press(QPointF point);
    void _on_drag(QPointF point);
    void _on_release();
    void _on_motion(QPointF point);

    void _load_images();
    void _set_from_user(QPointF point);
    // Stores a new value and redraws; tells assistive technology when it changed.
    void _store(int new_value);

    int _value;
    int _prev_value;
    bool _dragging = false;
    bool _hover = false;
    // Focus that came from the keyboard shows a ring; a click's focus does not.
    bool _keyboard_focus = false;
    Direction _direction = Direction::right;
    const int canvas_w = 350;
    const int canvas_h = 58;
    const int track_left = 50;
    const int track_right = 315;
    const int track_y = 26;
    std::map<QString, QImage> _tk_images; // keys "laptop", "lewo", "prawo"
    bool _images_ok = false;
    QWidget* canvas = nullptr;
    std::vector<CanvasItem> _items;
};

} // namespace korvane::gui
