#pragma once

// Helpers shared by the GUI tests: generated pictures, pointer events and
// reading back what a widget shows.

#include "gui/resources.h"

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPalette>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <QCoreApplication>

#include <initializer_list>
#include <memory>

namespace korvane::gui::testing {

// A flat-coloured PNG, so a test can tell the pictures apart by colour.
inline void write_png(const QString& folder, const QString& name, QColor colour, QSize size = {48, 48})
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    image.save(folder + u'/' + name);
}

inline const QColor LAPTOP_COLOUR{200, 0, 0};
inline const QColor LEFT_WALKER_COLOUR{0, 200, 0};
inline const QColor RIGHT_WALKER_COLOUR{0, 0, 200};

// A resource folder holding the three slider pictures except those named in
// `missing`.
inline std::unique_ptr<QTemporaryDir> slider_pictures(const QStringList& missing = {})
{
    auto dir = std::make_unique<QTemporaryDir>();
    const std::pair<QString, QColor> pictures[] = {{QStringLiteral("laptop.png"), LAPTOP_COLOUR},
                                                    {QStringLiteral("bieg_lewo.png"), LEFT_WALKER_COLOUR},
                                                    {QStringLiteral("bieg_prawo.png"), RIGHT_WALKER_COLOUR}};
    for (const auto& [name, colour] : pictures) {
        if (!missing.contains(name)) {
            write_png(dir->path(), name, colour);
        }
    }
    return dir;
}

// The three slider pictures as the theme's resource folder, for as long as the
// returned folder lives.
inline std::unique_ptr<QTemporaryDir> installed_slider_pictures()
{
    auto dir = slider_pictures();
    set_resource_dir(dir->path());
    return dir;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

// Counts the events of one type that any of the watched objects receives.
class EventCounter : public QObject {
public:
    EventCounter(QEvent::Type type, std::initializer_list<QObject*> watched) : _type(type)
    {
        for (QObject* object : watched) {
            object->installEventFilter(this);
        }
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == _type) {
            ++count;
        }
        return false;
    }

private:
    QEvent::Type _type;
};

inline void send_mouse(QWidget* widget, QEvent::Type type, QPointF position, Qt::MouseButton button,
                       Qt::MouseButtons held)
{
    QMouseEvent event(type, position, widget->mapToGlobal(position), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

inline void press(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
inline void drag_to(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
inline void release(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
inline void hover_to(QWidget* w, QPointF p) { send_mouse(w, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }

inline QColor text_colour(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

// The colour a widget paints at a point of its own area.
inline QColor painted_colour(QWidget* widget, QPoint point)
{
    return widget->grab().toImage().pixelColor(point);
}

} // namespace korvane::gui::testing
