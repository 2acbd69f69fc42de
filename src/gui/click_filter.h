#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace korvane::gui {

// Makes a widget that is no button act as one: calls back on a left click
// (press and release inside) on the watched widget or on a child that leaves
// its mouse events to it, and on Space, Enter or Return while the widget has
// the focus. The watched widget owns the filter.
class ClickFilter : public QObject {
public:
    ClickFilter(QWidget* watched, std::function<void()> on_click);

    void press() { _on_click(); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    QWidget* _watched;
    std::function<void()> _on_click;
    bool _pressed = false;
};

// The click filter that `object` owns (the one watching it), or null.
ClickFilter* click_filter_of(QObject* object);

} // namespace korvane::gui
