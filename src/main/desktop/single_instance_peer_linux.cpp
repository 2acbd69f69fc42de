/*
 * Compares the user id the kernel recorded for the socket's peer with this process's effective
 * one.
 */
#include "main/desktop/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

namespace korvane {

std::optional<QString> peer_refusal(qintptr socket_descriptor)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    // These credentials date from when the connection was set up; a failed lookup refuses the
    // peer.
    if (::getsockopt(static_cast<int>(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return QStringLiteral("nie można ustalić, czyj jest proces po drugiej stronie");
    if (peer.uid != ::geteuid())
        return QStringLiteral("proces innego użytkownika (uid %1)").arg(peer.uid);
    return std::nullopt;
}

} // namespace korvane
