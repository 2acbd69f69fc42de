/*
 * Turns a left click or a plain activation key on one widget into a call of the stored callback,
 * and consumes the events it acts on.
 */
#include "gui/click_filter.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <utility>

namespace korvane::gui {

// The watched widget becomes the filter's parent, so it must not be null.
ClickFilter::ClickFilter(QWidget* watched, std::function<void()> on_click)
    : QObject(watched), _watched(watched), _on_click(std::move(on_click))
{
    watched->installEventFilter(this);
}

bool ClickFilter::eventFilter(QObject* object, QEvent* event)
{
    if (object != _watched) {
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress) {
        // Another button's press clears the flag, so its release passes through.
        _pressed = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        return _pressed;
    }
    if (event->type() == QEvent::MouseButtonRelease && _pressed) {
        _pressed = false;
        const auto* release = static_cast<QMouseEvent*>(event);
        // A release outside is consumed without a call.
        if (release->button() == Qt::LeftButton && _watched->rect().contains(release->position().toPoint())) {
            _on_click();
        }
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool presses = key->key() == Qt::Key_Space || key->key() == Qt::Key_Return
                             || key->key() == Qt::Key_Enter;
        // Keypad Enter carries the keypad modifier, so that one is ignored; Ctrl+Enter is not
        // taken.
        if (presses && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // A held key calls once.
            if (!key->isAutoRepeat()) {
                _on_click();
            }
            return true;
        }
    }
    return false;
}

ClickFilter* click_filter_of(QObject* object)
{
    for (QObject* child : object->children()) {
        if (auto* filter = dynamic_cast<ClickFilter*>(child)) {
            return filter;
        }
    }
    return nullptr;
}

} // namespace korvane::gui
