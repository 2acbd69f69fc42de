// Another start of the program, for tst_single_instance:
//   single_instance_helper ask FOLDER BOUND_MS [protect]
//       starts as the program does (with "protect", as with --protect): exits 0
//       when the running instance answered within the bound, 1 (the error on
//       standard error) when it did not, 4 (the reason on standard error) when
//       what answers is another user's, and 2 when it claimed the lock itself,
//       as the first instance
//   single_instance_helper crash FOLDER
//       takes the lock and ends without releasing it, as a crashed run does
//   single_instance_helper send-as UID SOCKET
//       as user UID, sends a show request to SOCKET: exits 0 when answered
//   single_instance_helper serve-as UID SOCKET
//       as user UID, answers every request at SOCKET as a running instance
//       does; says "listening" once it listens, and runs until it is ended
#include "main/desktop/single_instance.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <grp.h>
#include <unistd.h>

using namespace korvane;

namespace {

// Another local user, played by a test that runs as root.
bool become(uid_t user)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

int send_show(const QString& socket_path)
{
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(2000))
        return 1;
    socket.write("show\n");
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(2000))
            return 1;
    }
    return socket.readLine() == "ok\n" ? 0 : 1;
}

int serve(const QString& socket_path)
{
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(socket_path))
        return 1;
    QObject::connect(&server, &QLocalServer::newConnection, [&server] {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                if (peer->canReadLine()) {
                    peer->readLine();
                    peer->write("ok\n");
                    peer->disconnectFromServer();
                }
            });
        }
    });
    std::printf("listening\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && (argv[1] == std::string_view("send-as") || argv[1] == std::string_view("serve-as"))) {
        if (!become(static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)))) {
            std::perror("single_instance_helper: cannot change the user");
            return 3;
        }
        QCoreApplication application(argc, argv);
        const QString socket_path = QString::fromLocal8Bit(argv[3]);
        return argv[1] == std::string_view("send-as") ? send_show(socket_path) : serve(socket_path);
    }
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool protect = arguments.size() == 5 && arguments[4] == u"protect";
    if ((arguments.size() == 4 || protect) && arguments[1] == u"ask") {
        SingleInstance instance(arguments[2]);
        if (instance.claim())
            return 2;
        const auto answer = instance.ask_running_instance_to_show(std::chrono::milliseconds(arguments[3].toInt()),
                                                                 protect);
        if (answer.kind == SingleInstance::Answer::Kind::shown)
            return 0;
        std::fprintf(stderr, "%s\n", qUtf8Printable(answer.reason));
        return answer.kind == SingleInstance::Answer::Kind::refused ? 4 : 1;
    }
    if (arguments.size() == 3 && arguments[1] == u"crash") {
        SingleInstance instance(arguments[2]);
        if (!instance.claim())
            return 1;
        std::fflush(nullptr);
        std::_Exit(0);
    }
    std::fprintf(stderr, "usage: single_instance_helper ask FOLDER BOUND_MS [protect] | crash FOLDER"
                         " | send-as UID SOCKET | serve-as UID SOCKET\n");
    return 3;
}
