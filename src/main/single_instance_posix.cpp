#include "main/single_instance.h"

#include <unistd.h>

namespace korvane {

QString instance_user_id()
{
    return QString::number(::getuid());
}

// A socket file beside the lock, in the user's own folder.
QString instance_server_name(const QString& folder)
{
    return folder + QStringLiteral("/korvane-") + instance_user_id() + QStringLiteral(".socket");
}

} // namespace korvane
