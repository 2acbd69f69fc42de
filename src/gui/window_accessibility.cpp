#include "gui/window_accessibility.h"

#include "gui/click_filter.h"
#include "gui/status_label.h"
#include "gui/theme.h"
#include "gui/theme_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPushButton>

namespace korvane::gui {

namespace {

// A label that draws nothing and asks for no room: the announcement's text
// is for assistive technology only.
class UnseenLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override { return {0, 0}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent*) override {}
};

// A button to assistive technology, named by its text without the emoji.
class ThemeButtonAccessible : public QAccessibleWidget {
public:
    explicit ThemeButtonAccessible(QPushButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return spoken_text(static_cast<QPushButton*>(widget())->text());
        }
        return QAccessibleWidget::text(type);
    }

    QStringList actionNames() const override
    {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (action == pressAction() && widget()->isEnabled()) {
            static_cast<QPushButton*>(widget())->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

// A widget that a click, Space or Enter acts on (the status card) is a button
// to assistive technology as well.
class PressableAccessible : public QAccessibleWidget {
public:
    PressableAccessible(QWidget* widget, ClickFilter* filter)
        : QAccessibleWidget(widget, QAccessible::Button), _filter(filter)
    {
    }

    QStringList actionNames() const override
    {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (action == pressAction()) {
            _filter->press();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    ClickFilter* _filter;
};

// The status line to assistive technology: a status bar named "Stan ochrony"
// whose text, without its emoji, is there to be read when asked for. Nothing
// tells of a new text, so reports several times a second are not read out;
// what deserves hearing is announced through StatusAnnouncement.
class StatusLineAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit StatusLineAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override { return QAccessibleWidget::text(type); }
    QString text(int start, int end) const override { return shown().mid(start, end - start); }
    int characterCount() const override { return int(shown().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override
    {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    QString shown() const { return spoken_text(static_cast<QLabel*>(widget())->text()); }
};

} // namespace

StatusAnnouncement::StatusAnnouncement(QWidget* status_line, const QString& text) : QWidget(status_line)
{
    // Before anything tells assistive technology of it.
    renew_accessible_interface(this);
    setObjectName(QStringLiteral("status_announcement"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(text);
    setGeometry(0, 0, 1, 1);
    auto* label = new UnseenLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(0, 0, 1, 1);
    show();
}

QAccessibleInterface* window_accessible(const QString&, QObject* object)
{
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (auto* button = dynamic_cast<ThemeButton*>(widget)) {
        return new ThemeButtonAccessible(button);
    }
    if (auto* status = dynamic_cast<StatusLabel*>(widget)) {
        return new StatusLineAccessible(status);
    }
    if (dynamic_cast<StatusAnnouncement*>(widget)) {
        return new QAccessibleWidget(widget, QAccessible::Notification);
    }
    if (ClickFilter* filter = click_filter_of(widget)) {
        return new PressableAccessible(widget, filter);
    }
    return nullptr;
}

} // namespace korvane::gui
