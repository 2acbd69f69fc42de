#pragma once

#include <QWidget>

class QAccessibleInterface;

namespace korvane::gui {

// What assistive technology finds in the main window beyond what Qt gives:
// its push buttons named by their text without the emoji, the status card
// (pressed through its click filter) as a button, the status line as a status
// bar whose text is read when asked for, and a notification for each event
// worth hearing.

// Tells a screen reader of one event. Qt 6.4 has no announcement event
// (QAccessibleAnnouncementEvent came with Qt 6.8) and its AT-SPI bridge drops
// QAccessible::Alert, but it does send a notification's "showing": each
// event gets a notification of its own inside the status line, shown once
// and never hidden (it is deleted instead, so no "not showing" follows),
// which Orca reads out as a notification with the text of the label inside.
// One pixel of it, drawing nothing, lies in the status line's corner.
class StatusAnnouncement : public QWidget {
public:
    StatusAnnouncement(QWidget* status_line, const QString& text);
};

// The factory of those interfaces, installed once with
// QAccessible::installFactory; null for every other object, which keeps Qt's.
QAccessibleInterface* window_accessible(const QString& class_name, QObject* object);

} // namespace korvane::gui
