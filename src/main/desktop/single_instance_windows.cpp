#include "main/desktop/single_instance.h"

#include <QStandardPaths>

#include <windows.h>

#include <lmcons.h>

namespace korvane {

QString instance_user_id()
{
    wchar_t name[UNLEN + 1];
    DWORD length = UNLEN + 1;
    if (!GetUserNameW(name, &length))
        return QString::fromLocal8Bit(qgetenv("USERNAME"));
    // The length counts the terminating null.
    return QString::fromWCharArray(name, static_cast<int>(length) - 1);
}

// Named pipes share one namespace on the machine, so the user's name makes the pipe theirs.
QString instance_server_name(const QString&)
{
    return QStringLiteral("korvane-") + instance_user_id();
}

// A folder in the user's own profile, which only the user (and the system)
// may write in.
QString instance_folder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime;
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

// The profile's access list keeps other users out of it and of the lock file
// made there.
std::optional<QString> folder_refusal(const QString&)
{
    return std::nullopt;
}

std::optional<QString> file_refusal(const QString&)
{
    return std::nullopt;
}

// The server's pipe is made with an access list that admits this user's
// account alone (QLocalServer::UserAccessOption), so Windows refuses another
// user's process before it connects.
std::optional<QString> peer_refusal(qintptr)
{
    return std::nullopt;
}

} // namespace korvane
