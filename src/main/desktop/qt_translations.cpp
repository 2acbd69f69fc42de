/*
 * Loads Qt's Polish catalogues one by one and hands each to the application object.
 */
#include "main/desktop/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace korvane {

int install_qt_translations(const QString& folder)
{
    int installed = 0;
    for (const char* catalogue : {"qtbase_pl", "qtconnectivity_pl"}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(QLatin1String(catalogue), folder) && QCoreApplication::installTranslator(translator)) {
            ++installed;
            continue;
        }
        // An installed translator must outlive this call, as Qt keeps only a pointer to it; one
        // not installed would linger until the application ends.
        delete translator;
    }
    return installed;
}

QString qt_translations_folder()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

} // namespace korvane
