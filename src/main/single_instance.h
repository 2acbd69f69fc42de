#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QLocalSocket;

namespace korvane {

// The folder of this user's lock file and socket: the per-user runtime
// folder, else the temporary folder.
QString instance_folder();

// The current user's id as the platform names users; it makes the lock file's
// and the socket's names per-user even in a shared folder.
QString instance_user_id();

// The name of the local socket the running instance listens on.
QString instance_server_name(const QString& folder);

// How long the running instance waits for the peers of its socket.
struct ChannelLimits {
    // A peer that has not sent its request by then is dropped.
    std::chrono::milliseconds connection_deadline{2000};
    // Peers served at once; a newer one beyond them is dropped on arrival, so
    // no crowd of idle peers can use up the process's descriptors.
    int max_connections = 16;
    // How often a server found closed is tried again.
    std::chrono::milliseconds listening_check{1000};
};

// One protector per user: the running instance holds a per-user lock file and
// listens on a per-user local socket; a later start finds the lock held and
// asks the running one, over the socket, to show its window.
class SingleInstance {
public:
    explicit SingleInstance(const QString& folder = instance_folder(), ChannelLimits limits = {});
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock, over a stale one that a crashed run left, and listens for
    // later starts. False when another running instance holds the lock. When
    // the lock cannot be made at all this start goes on (a protector rather
    // than none) and says so in the log.
    bool claim();

    // From a later start: asks the running instance to show its window (and,
    // with `protect`, to start protection) and waits for its answer within
    // `bound`, asking again while the running one is not listening yet or
    // drops the request unanswered (it is busy). The error when it did not
    // answer.
    std::optional<QString> ask_running_instance_to_show(std::chrono::milliseconds bound,
                                                        bool protect = false) const;

    // What a later start's request does in the running instance (GUI thread):
    // every request shows the window; one from a start with --protect also
    // asks for protection, after the show.
    std::function<void()> on_show_requested;
    std::function<void()> on_protect_requested;

    QString lock_path() const { return _lock_path; }
    QString server_name() const { return _server_name; }

private:
    void _listen();
    void _listen_again_if_closed();
    void _on_new_connection();
    void _answer(QLocalSocket* peer);

    const QString _lock_path;
    const QString _server_name;
    const ChannelLimits _limits;
    QLockFile _lock;
    // Peers being served; outlives the server, which takes its peers with it.
    int _connections = 0;
    bool _listen_failure_logged = false;
    QLocalServer _server;
    // Checks that the server still listens: Qt closes it, and removes its
    // socket, when accepting a peer fails (no descriptor left).
    QTimer _listening_check;
};

} // namespace korvane
