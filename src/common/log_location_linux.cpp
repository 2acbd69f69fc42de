#include "common/log_file.h"

#include <QDir>

namespace korvane::log_file {

// The XDG base directories: a relative $XDG_STATE_HOME is to be ignored.
QString user_state_folder()
{
    const QString state_home = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = QDir::isAbsolutePath(state_home) ? state_home : QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/korvane"));
}

} // namespace korvane::log_file
