#pragma once

#include <QObject>
#include <QStringList>

class QComboBox;
class QLineEdit;

namespace korvane::gui {

// The editable device field shows a placeholder as its text, which names no
// device: the first key, a click or the focus from Tab selects it whole, so
// what the user types replaces it instead of landing inside it. The combo
// box owns the selector.
class PlaceholderSelector : public QObject {
public:
    PlaceholderSelector(QComboBox* combo, QStringList placeholders);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    bool shows_placeholder() const;

    QComboBox* _combo;
    QLineEdit* _edit;
    QStringList _placeholders;
};

} // namespace korvane::gui
