#include "gui/placeholder_selector.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>

#include <utility>

namespace korvane::gui {

PlaceholderSelector::PlaceholderSelector(QComboBox* combo, QStringList placeholders)
    : QObject(combo), _combo(combo), _edit(combo->lineEdit()), _placeholders(std::move(placeholders))
{
    // The combo box has the focus and hands keys on to its line edit;
    // the pointer reaches the line edit itself.
    combo->installEventFilter(this);
    _edit->installEventFilter(this);
}

bool PlaceholderSelector::eventFilter(QObject* object, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::KeyPress:
        if (object == _combo && shows_placeholder() && _edit->selectedText() != _edit->text())
            _edit->selectAll();
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Instead of placing the caret in it, or picking one of its words.
        if (object != _edit || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton
            || !shows_placeholder())
            return false;
        _combo->setFocus(Qt::MouseFocusReason);
        _edit->selectAll();
        return true;
    default:
        return false;
    }
}

bool PlaceholderSelector::shows_placeholder() const
{
    return _placeholders.contains(_edit->text());
}

} // namespace korvane::gui
