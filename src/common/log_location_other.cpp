#include "common/log_file.h"

#include <QDir>
#include <QStandardPaths>

namespace korvane::log_file {

// Qt names no state folder before 6.7: the per-user local data folder
// (%LOCALAPPDATA% on Windows, ~/Library/Application Support on macOS), read
// without the application's name, which the tray changes.
QString user_state_folder()
{
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                           + QStringLiteral("/korvane"));
}

} // namespace korvane::log_file
