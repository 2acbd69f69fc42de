#pragma once

#include <QString>

namespace korvane {

// Installs Qt's own Polish texts (qtbase_pl, qtconnectivity_pl) from `folder`,
// so the errors Qt writes (Bluetooth, files, JSON) read in the window's
// language. A catalogue that is missing or unreadable is skipped without a
// word: Qt then speaks English. Returns how many were installed. Call it on
// the GUI thread after the application exists and before any other thread
// asks Qt for a text.
int install_qt_translations(const QString& folder);

// The folder where this Qt keeps its translations.
QString qt_translations_folder();

} // namespace korvane
