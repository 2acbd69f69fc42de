/*
 * Keeps one instance per user through a lock file, and lets a later start reach it over a local
 * socket. A start calls claim() first; on false, ask_running_instance_to_show() sends one line and
 * waits for one line back, all under a single deadline. In the lock's holder each connection feeds
 * _answer(), which runs the callback and replies. That side is driven by signals, so it needs a
 * running event loop.
 */
#include "main/single_instance.h"

#include "common/log.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace korvane {

namespace {

// The newline is part of both texts: readLine() keeps it, so whole lines are compared.
const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");
const QByteArray SHOW_ANSWER = QByteArrayLiteral("ok\n");
// A request is one short line; anything longer is not ours.
constexpr qint64 MAX_REQUEST_BYTES = 64;
// Between a start taking the lock and listening there is a moment with no
// socket yet; a later start tries again within its bound.
constexpr int CONNECT_RETRY_MS = 50;

// Zero once the deadline has passed, so later waits get no fresh time: of 2000 ms, 300 spent
// connecting leave 1700.
int remaining_ms(const QDeadlineTimer& deadline)
{
    return static_cast<int>(deadline.remainingTime());
}

} // namespace

QString instance_folder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime;
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

SingleInstance::SingleInstance(const QString& folder)
    : _lock_path(folder + QStringLiteral("/korvane-") + instance_user_id() + QStringLiteral(".lock"))
    , _server_name(instance_server_name(folder))
    , _lock(_lock_path)
{
    // Only a lock whose process is gone is stale, however old it is.
    _lock.setStaleLockTime(0);
    // Takes effect only if set before listen().
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this] { _on_new_connection(); });
}

// The lock must come before removeServer(), or a later start would delete the running instance's
// socket.
bool SingleInstance::claim()
{
    if (!_lock.tryLock(0)) {
        if (_lock.error() == QLockFile::LockFailedError)
            return false;
        const QString reason = _lock.error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                            : QStringLiteral("cannot create");
        log_line(QStringLiteral("[Core] Nie można sprawdzić, czy program już działa: %1 %2").arg(reason, _lock_path));
        return true;
    }
    // Whoever holds the lock owns the name; a socket left by a crashed run goes.
    QLocalServer::removeServer(_server_name);
    if (!_server.listen(_server_name))
        log_line(QStringLiteral("[Core] Nie można nasłuchiwać kolejnych uruchomień: ") + _server.errorString());
    return true;
}

std::optional<QString> SingleInstance::ask_running_instance_to_show(std::chrono::milliseconds bound) const
{
    const QDeadlineTimer deadline(bound);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(_server_name);
        if (socket.waitForConnected(remaining_ms(deadline)))
            break;
        const bool not_listening_yet = socket.error() == QLocalSocket::ServerNotFoundError
                                       || socket.error() == QLocalSocket::ConnectionRefusedError;
        // A pause needs more than 50 ms left: at 60 it sleeps and tries again with about 10, at 50
        // it gives up.
        if (!not_listening_yet || deadline.remainingTime() <= CONNECT_RETRY_MS)
            return socket.errorString();
        QThread::msleep(CONNECT_RETRY_MS);
    }
    socket.write(SHOW_REQUEST);
    if (!socket.waitForBytesWritten(remaining_ms(deadline)))
        return socket.errorString();
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(remaining_ms(deadline)))
            return socket.errorString();
    }
    if (socket.readLine() != SHOW_ANSWER)
        return QStringLiteral("unexpected answer");
    return std::nullopt;
}

void SingleInstance::_on_new_connection()
{
    while (QLocalSocket* peer = _server.nextPendingConnection()) {
        // Deferred, because the peer is still emitting its own signal here.
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] { _answer(peer); });
    }
}

// Runs again on each readyRead until a full line is there: 64 bytes without a newline still wait,
// 65 drop the peer.
void SingleInstance::_answer(QLocalSocket* peer)
{
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > MAX_REQUEST_BYTES)
            peer->abort();
        return;
    }
    if (peer->readLine() == SHOW_REQUEST) {
        if (on_show_requested)
            on_show_requested();
        // Written after the callback returns, so the asker's success means the request was
        // handled; any other line gets no answer.
        peer->write(SHOW_ANSWER);
    }
    // Sends what is written before closing.
    peer->disconnectFromServer();
}

} // namespace korvane
