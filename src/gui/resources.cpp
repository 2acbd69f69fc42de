/*
 * Finds the folder of the program's images afresh at each call: an override comes first, then the
 * build tree, then the folder relative to the executable, and last the fixed installed path.
 */
#include "gui/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvane::gui {

namespace {

QString& resource_dir_override()
{
    static QString dir;
    return dir;
}

// Compares canonical paths, so symbolic links make no difference, and a path that does not exist
// is inside nothing. The added slash keeps /a/build2 from counting as inside /a/build.
bool is_inside(const QString& path, const QString& folder)
{
    const QString canonical_folder = QFileInfo(folder).canonicalFilePath();
    const QString canonical_path = QFileInfo(path).canonicalFilePath();
    return !canonical_folder.isEmpty() && !canonical_path.isEmpty()
           && (canonical_path == canonical_folder || canonical_path.startsWith(canonical_folder + u'/'));
}

} // namespace

QString resource_dir()
{
    if (!resource_dir_override().isEmpty()) {
        return resource_dir_override();
    }
    const QString executable_dir = QCoreApplication::applicationDirPath();
    if (is_inside(executable_dir, QStringLiteral(KORVANE_BUILD_TREE))) {
        return QStringLiteral(KORVANE_BUILD_RESOURCE_DIR);
    }
    // Relative to the executable first, so an installed tree can be moved.
    const QString beside_executable =
        QDir::cleanPath(executable_dir + u'/' + QStringLiteral(KORVANE_RESOURCE_DIR_FROM_BINDIR));
    if (QFileInfo(beside_executable).isDir()) {
        return beside_executable;
    }
    // The last resort is returned without checking that it exists.
    return QStringLiteral(KORVANE_INSTALLED_RESOURCE_DIR);
}

void set_resource_dir(const QString& dir)
{
    resource_dir_override() = dir;
}

QString resource_path(const QString& file_name)
{
    return resource_dir() + u'/' + file_name;
}

} // namespace korvane::gui
