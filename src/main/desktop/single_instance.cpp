#include "main/desktop/single_instance.h"

#include "common/log.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

namespace korvane {

namespace {

const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");
const QByteArray SHOW_AND_PROTECT_REQUEST = QByteArrayLiteral("show+protect\n");
const QByteArray SHOW_ANSWER = QByteArrayLiteral("ok\n");
// A request is one short line; anything longer is not ours.
constexpr qint64 MAX_REQUEST_BYTES = 64;
// Between a start taking the lock and listening there is a moment with no
// socket yet, and a busy instance drops what it cannot take; a later start
// tries again within its bound.
constexpr int CONNECT_RETRY_MS = 50;

int remaining_ms(const QDeadlineTimer& deadline)
{
    return static_cast<int>(deadline.remainingTime());
}

// One request over a connection of its own: the error when it was not
// answered, and whether asking again may help.
struct Attempt {
    std::optional<QString> error;
    bool may_retry = false;
    // The error is that what answers is not this user's.
    bool refused = false;
};

// A running instance closes a connection unanswered when it serves as many as it takes.
bool dropped_unanswered(const QLocalSocket& socket)
{
    return socket.error() == QLocalSocket::PeerClosedError;
}

Attempt ask_once(const QString& server_name, const QByteArray& request, const QDeadlineTimer& deadline)
{
    if (const auto refusal = file_refusal(server_name))
        return {refusal, false, true};
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(remaining_ms(deadline))) {
        const bool not_listening_yet = socket.error() == QLocalSocket::ServerNotFoundError
                                       || socket.error() == QLocalSocket::ConnectionRefusedError;
        return {socket.errorString(), not_listening_yet};
    }
    // The socket file may have changed since it was looked at; the process
    // that listens cannot.
    if (const auto refusal = peer_refusal(socket.socketDescriptor()))
        return {refusal, false, true};
    socket.write(request);
    if (!socket.waitForBytesWritten(remaining_ms(deadline)))
        return {socket.errorString(), dropped_unanswered(socket)};
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(remaining_ms(deadline)))
            return {socket.errorString(), dropped_unanswered(socket)};
    }
    if (socket.readLine() != SHOW_ANSWER)
        return {QStringLiteral("unexpected answer"), false};
    return {};
}

} // namespace

SingleInstance::SingleInstance(const QString& folder, ChannelLimits limits)
    : _folder(folder)
    , _lock_path(folder + QStringLiteral("/korvane-") + instance_user_id() + QStringLiteral(".lock"))
    , _server_name(instance_server_name(folder))
    , _limits(limits)
    , _lock(_lock_path)
{
    // Only a lock whose process is gone is stale, however old it is.
    _lock.setStaleLockTime(0);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this] { _on_new_connection(); });
    _listening_check.setInterval(_limits.listening_check);
    QObject::connect(&_listening_check, &QTimer::timeout, &_listening_check, [this] { _listen_again_if_closed(); });
}

bool SingleInstance::claim()
{
    const QString cannot_check = QStringLiteral("[Core] Nie można sprawdzić, czy program już działa: ");
    // Another user who could write here could plant a lock and a socket that
    // answers, and so keep this start from protecting.
    if (const auto refusal = folder_refusal(_folder)) {
        log_line(cannot_check + *refusal);
        return true;
    }
    // No run of this user's made it: it is not obeyed, and it goes.
    if (const auto refusal = file_refusal(_lock_path)) {
        log_line(QStringLiteral("[Core] Odrzucono plik blokady: ") + *refusal);
        if (!QFile::remove(_lock_path)) {
            log_line(cannot_check + QStringLiteral("nie można usunąć ") + _lock_path);
            return true;
        }
    }
    if (!_lock.tryLock(0)) {
        if (_lock.error() == QLockFile::LockFailedError)
            return false;
        const QString reason = _lock.error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                            : QStringLiteral("cannot create");
        log_line(cannot_check + reason + u' ' + _lock_path);
        return true;
    }
    _listen();
    // Qt closes a server whose accept fails (out of descriptors, say) and says
    // nothing. Looked at whenever this thread has handled something and goes
    // to sleep, and tried again on the timer only while it is closed: a check
    // that ticked all the time would wake the idle program every second.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        const auto look = [this] {
            if (!_server.isListening() && !_listening_check.isActive())
                _listening_check.start();
        };
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &_listening_check, look);
        // A loop that only polls never blocks.
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &_listening_check, look);
    }
    if (!_server.isListening())
        _listening_check.start();
    return true;
}

void SingleInstance::_listen()
{
    // Whoever holds the lock owns the name; a socket left by a crashed run goes.
    QLocalServer::removeServer(_server_name);
    if (_server.listen(_server_name)) {
        if (_listen_failure_logged)
            log_line(QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień wznowione."));
        _listen_failure_logged = false;
        return;
    }
    if (!_listen_failure_logged)
        log_line(QStringLiteral("[Core] Nie można nasłuchiwać kolejnych uruchomień: ") + _server.errorString());
    _listen_failure_logged = true;
}

void SingleInstance::_listen_again_if_closed()
{
    if (_server.isListening()) {
        _listening_check.stop();
        return;
    }
    if (!_listen_failure_logged) {
        log_line(QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień przerwane, wznawiam: ")
                 + _server.errorString());
        _listen_failure_logged = true;
    }
    _listen();
    if (_server.isListening())
        _listening_check.stop();
}

SingleInstance::Answer SingleInstance::ask_running_instance_to_show(std::chrono::milliseconds bound,
                                                                   bool protect) const
{
    const QDeadlineTimer deadline(bound);
    for (;;) {
        // Asking again is harmless: a protection request to one that protects changes nothing.
        const Attempt attempt = ask_once(_server_name, protect ? SHOW_AND_PROTECT_REQUEST : SHOW_REQUEST, deadline);
        if (!attempt.error)
            return {};
        if (attempt.refused)
            return {Answer::Kind::refused, *attempt.error};
        if (!attempt.may_retry || deadline.remainingTime() <= CONNECT_RETRY_MS)
            return {Answer::Kind::unanswered, *attempt.error};
        QThread::msleep(CONNECT_RETRY_MS);
    }
}

void SingleInstance::_on_new_connection()
{
    while (QLocalSocket* peer = _server.nextPendingConnection()) {
        // Only this user's later starts may show the window or start protection.
        if (const auto refusal = peer_refusal(peer->socketDescriptor())) {
            log_line(QStringLiteral("[Core] Odrzucono połączenie: ") + *refusal);
            peer->abort();
            peer->deleteLater();
            continue;
        }
        if (_connections >= _limits.max_connections) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        ++_connections;
        QObject::connect(peer, &QObject::destroyed, &_server, [this] { --_connections; });
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] { _answer(peer); });
        QTimer::singleShot(_limits.connection_deadline, peer, [peer] {
            peer->abort();
            peer->deleteLater();
        });
    }
}

void SingleInstance::_answer(QLocalSocket* peer)
{
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > MAX_REQUEST_BYTES)
            peer->abort();
        return;
    }
    const QByteArray request = peer->readLine();
    if (request == SHOW_REQUEST || request == SHOW_AND_PROTECT_REQUEST) {
        if (on_show_requested)
            on_show_requested();
        if (request == SHOW_AND_PROTECT_REQUEST && on_protect_requested)
            on_protect_requested();
        peer->write(SHOW_ANSWER);
    }
    // Sends what is written before closing.
    peer->disconnectFromServer();
}

} // namespace korvane
