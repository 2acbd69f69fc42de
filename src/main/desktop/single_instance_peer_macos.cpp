/*
 * Accepts a socket's peer only when its effective user id equals this process's own.
 */
#include "main/desktop/single_instance.h"

#include <sys/types.h>
#include <unistd.h>

namespace korvane {

std::optional<QString> peer_refusal(qintptr socket_descriptor)
{
    uid_t user = 0;
    gid_t group = 0;
    // A failed lookup is a refusal, so the initial 0 is never compared.
    if (::getpeereid(static_cast<int>(socket_descriptor), &user, &group) != 0)
        return QStringLiteral("nie można ustalić, czyj jest proces po drugiej stronie");
    if (user != ::geteuid())
        return QStringLiteral("proces innego użytkownika (uid %1)").arg(user);
    return std::nullopt;
}

} // namespace korvane
