#pragma once

#include <QString>

namespace korvane {

// Shows one notification of the desktop's own, without waiting for it; a
// desktop that cannot show it has the reason logged.
void show_desktop_notification(const QString& summary, const QString& body);

} // namespace korvane
