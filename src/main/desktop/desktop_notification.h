#pragma once

#include <QString>

#include <functional>

namespace korvane {

// Shows one notification of the desktop's own, without waiting for it; a
// desktop that cannot show it has the reason logged.
void show_desktop_notification(const QString& summary, const QString& body);

// Shows a notification with one action, which is also its default (a click
// on the notification), that stays until withdrawn or answered; `invoked` runs
// when the user picks the action. One at a time: a new one replaces the last.
// A desktop whose notifications offer no actions shows nothing, as a warning
// without its answer would only alarm. GUI thread only.
void show_action_notification(const QString& summary, const QString& body, const QString& action_key,
                              const QString& action_label, std::function<void()> invoked);
// Withdraws the action notification, if one is shown or on its way.
void withdraw_action_notification();

} // namespace korvane
