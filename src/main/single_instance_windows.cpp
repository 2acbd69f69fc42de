#include "main/single_instance.h"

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

} // namespace korvane
