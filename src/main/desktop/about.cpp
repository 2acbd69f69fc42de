/*
 * Gathers the facts shown in the About window afresh at each call, looking for the licence on
 * disk.
 */
#include "main/desktop/about.h"

#include "common/log.h"
#include "gui/resources.h"
#include "main/desktop/config_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvane {

namespace {

// Installed beside the data folder: share/doc/korvane next to share/korvane.
QString installed_licence()
{
    // The ".." is resolved in the text alone: /usr/share/korvane gives
    // /usr/share/doc/korvane/LICENSE.
    const QString licence = QDir::cleanPath(gui::resource_dir() + QStringLiteral("/../doc/korvane/LICENSE"));
    // Empty when no licence file is there.
    return QFileInfo(licence).isFile() ? licence : QString();
}

} // namespace

gui::AboutInfo current_about_info()
{
    return {QCoreApplication::applicationVersion(), absolute_settings_folder(), log_file_path(), installed_licence()};
}

} // namespace korvane
