#pragma once

#include <QPushButton>

namespace korvane::gui {

// The main window's push buttons: Enter and Return press them as Space does,
// since the keyboard presses the focused button with either, as in KDE and
// GNOME programs. Assistive technology finds them as buttons named by their
// text without the emoji.
class ThemeButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace korvane::gui
