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

// The folder of this user's lock file and socket, one only this user may
// write in: the per-user runtime folder, else a folder of the user's own made
// in the temporary folder. SingleInstance checks it before use.
QString instance_folder();

// Why another user could plant files in `folder` (it is not a folder, not
// this user's, or open to others); none when only this user can.
std::optional<QString> folder_refusal(const QString& folder);

// Why the file at `path` (a lock file, a socket) is not this user's; none
// when it is, or when there is none.
std::optional<QString> file_refusal(const QString& path);

// Why the process at the other end of a connected local socket is not this
// user's; none when it is.
std::optional<QString> peer_refusal(qintptr socket_descriptor);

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

    // Takes the lock, over a stale one that a crashed run left or one of
    // another user's, and listens for later starts. False when another running
    // instance of this user's holds the lock. When the folder or the lock
    // cannot be trusted or made at all this start goes on (a protector rather
    // than none) and says so in the log.
    bool claim();

    // What a later start's request came to.
    struct Answer {
        enum class Kind {
            shown,
            // The running instance did not answer within the bound.
            unanswered,
            // What answers is not this user's: a socket or a process of
            // another user's, which this start must not obey.
            refused,
        };
        Kind kind = Kind::shown;
        // Why it was not shown.
        QString reason;
    };

    // From a later start: asks the running instance to show its window (and,
    // with `protect`, to start protection) and waits for its answer within
    // `bound`, asking again while the running one is not listening yet or
    // drops the request unanswered (it is busy).
    Answer ask_running_instance_to_show(std::chrono::milliseconds bound, bool protect = false) const;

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

    const QString _folder;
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
