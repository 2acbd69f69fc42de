/*
 * Builds the Polish text of the weak-signal warning and passes it, with its one action, to the
 * desktop notification layer.
 */
#include "main/controllers/weak_signal_warning.h"

#include "gui/proximity_gui.h"
#include "main/desktop/desktop_notification.h"
#include "main/runtime/globals.h"

namespace korvane {

void warn_of_weak_signal_lock(std::chrono::milliseconds delay)
{
    // Fractions of a second survive: 3500 ms shows as 3.5, 3000 ms as 3.
    const QString seconds = QString::number(std::chrono::duration<double>(delay).count());
    show_action_notification(QStringLiteral("Słaby sygnał — blokada za %1 s").arg(seconds),
                             QStringLiteral("„Jestem tu” wstrzyma blokadę przy słabym sygnale na %1 minut.")
                                 .arg(KEEP_UNLOCKED_LENGTH.count()),
                             QStringLiteral("keep"), QStringLiteral("Jestem tu"), [] {
                                 // The window is looked up when the user answers, not when the
                                 // warning appears; with none at that moment the answer does
                                 // nothing.
                                 if (auto* window = app_gui.load())
                                     window->hold_weak_locks(KEEP_UNLOCKED_LENGTH);
                             });
}

void withdraw_weak_signal_warning()
{
    withdraw_action_notification();
}

} // namespace korvane
