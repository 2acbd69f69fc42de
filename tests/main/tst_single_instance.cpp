/*
 * Runs a SingleInstance inside the test process and plays the other side with a separate helper
 * program, whose first argument picks its role. The path of a request goes from the helper through
 * the local socket in a temporary folder to the running instance's callbacks, which the tests
 * count or list. Since that instance lives on the test's own thread, it answers while the event
 * loop turns, so the waiting steps decide when it may act. Files are claimed first and then
 * altered in owner or mode, because the claim itself has to succeed. Exit codes, captured output
 * and log lines tell how the helper or the instance decided.
 */
#include "common/log.h"
#include "main/desktop/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;

namespace {

// Another local user, played with files and processes of "nobody"'s: the
// tests run as root.
uid_t other_user()
{
    // The lookup gives null when the account is absent, so a fixed id stands in and the caller
    // still gets a uid to hand files to.
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

bool give_to_other_user(const QString& path)
{
    // lchown acts on a link itself rather than on its target. The user id doubles as the group id.
    // Giving a file away needs root.
    return ::lchown(QFile::encodeName(path).constData(), other_user(), other_user()) == 0;
}

bool set_mode(const QString& path, mode_t mode)
{
    // Sets the exact bits whatever the umask is, which is why the tests call it even right after
    // creating a folder.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

mode_t mode_of(const QString& path)
{
    // lstat looks at a link itself, and the mask strips the file type but keeps the sticky and
    // set-id bits. A failed lookup gives 0, which cannot pass for the expected 0700.
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

// One instance per user, with later starts played by a helper process.
class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void init();

    void only_one_instance_holds_the_lock();
    void a_later_start_makes_the_running_one_show_its_window();
    void a_later_start_with_protect_asks_for_protection_after_the_show();
    void a_running_instance_that_does_not_answer_lets_the_later_start_end();
    void asking_with_nobody_listening_fails_within_the_bound();
    void a_stale_lock_from_a_crashed_run_is_taken_over();
    void other_requests_show_nothing_data();
    void other_requests_show_nothing();
    void a_peer_without_its_request_is_dropped_at_its_deadline_data();
    void a_peer_without_its_request_is_dropped_at_its_deadline();
    void peers_beyond_the_cap_are_dropped_and_a_later_start_still_gets_through();
    void the_server_listens_again_after_running_out_of_descriptors();
    void the_folder_is_the_users_own_data();
    void the_folder_is_the_users_own();
    void a_folder_others_could_plant_in_is_refused_data();
    void a_folder_others_could_plant_in_is_refused();
    void a_lock_or_socket_of_another_user_is_refused_data();
    void a_lock_or_socket_of_another_user_is_refused();
    void another_users_later_start_is_refused();
    void another_users_process_answering_is_refused();

private:
    // Runs the helper to its end, without serving the running instance meanwhile
    // unless `serve` is set.
    int run_helper(const QStringList& arguments, bool serve = true);

    // Replaced before every test and data row, so no lock or socket carries over from the one
    // before.
    std::unique_ptr<QTemporaryDir> _folder;
    // What the latest finished helper wrote to its error stream and, below, to its standard
    // output. A run that ends early with -1 leaves both as they were.
    QString _helper_errors;
    QString _helper_output;
};

void TestSingleInstance::init()
{
    // The new folder is made before the old one is let go, and letting it go deletes it with its
    // contents.
    _folder = std::make_unique<QTemporaryDir>();
    QVERIFY(_folder->isValid());
}

// Gives the helper's exit code, or -1 if it did not start, did not end in time or crashed. Pass
// `serve` as false to keep the running instance deaf: waiting for the process then blocks this
// thread without turning its event loop.
int TestSingleInstance::run_helper(const QStringList& arguments, bool serve)
{
    QProcess helper;
    helper.start(QStringLiteral(SINGLE_INSTANCE_HELPER), arguments);
    if (!helper.waitForStarted(5000))
        return -1;
    if (serve) {
        QElapsedTimer waited;
        waited.start();
        // Short waits turn the event loop, so the instance on this thread can accept and answer
        // while the helper waits for it. Blocking here instead would leave both sides waiting.
        while (helper.state() != QProcess::NotRunning && waited.elapsed() < 10000)
            QTest::qWait(10);
    }
    if (helper.state() != QProcess::NotRunning && !helper.waitForFinished(10000))
        return -1;
    _helper_errors = QString::fromUtf8(helper.readAllStandardError());
    _helper_output = QString::fromUtf8(helper.readAllStandardOutput());
    // The exit code means something after a normal exit alone, so a crash is mapped to -1.
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

void TestSingleInstance::only_one_instance_holds_the_lock()
{
    // Held by pointer so that the first instance can be destroyed midway, which is what frees the
    // lock.
    auto first = std::make_unique<SingleInstance>(_folder->path());
    QVERIFY(first->claim());
    QVERIFY(QFile::exists(first->lock_path()));
    SingleInstance second(_folder->path());
    QVERIFY(!second.claim());
    first.reset();
    // Asked through the second instance, as the first is gone; both use the same folder and so the
    // same lock path. The second is still alive when the third claims, so a failed claim must hold
    // nothing back.
    QVERIFY(!QFile::exists(second.lock_path()));
    SingleInstance third(_folder->path());
    QVERIFY(third.claim());
}

void TestSingleInstance::a_later_start_makes_the_running_one_show_its_window()
{
    SingleInstance running(_folder->path());
    int shown = 0;
    // Set before the claim, so the callback is in place by the time a later start can connect.
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 2);
}

void TestSingleInstance::a_later_start_with_protect_asks_for_protection_after_the_show()
{
    SingleInstance running(_folder->path());
    QStringList requests;
    running.on_show_requested = [&] { requests << QStringLiteral("show"); };
    running.on_protect_requested = [&] { requests << QStringLiteral("protect"); };
    QVERIFY(running.claim());
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000"), QStringLiteral("protect")}),
             0);
    // Comparing the list rather than counts also checks the order: the window is shown before
    // protection is asked for.
    QCOMPARE(requests, (QStringList{QStringLiteral("show"), QStringLiteral("protect")}));
    // A plain later start only shows.
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(requests, (QStringList{QStringLiteral("show"), QStringLiteral("protect"), QStringLiteral("show")}));
}

void TestSingleInstance::a_running_instance_that_does_not_answer_lets_the_later_start_end()
{
    SingleInstance running(_folder->path());
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());
    QElapsedTimer elapsed;
    elapsed.start();
    // This thread serves nothing while the helper waits.
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("500")}, false), 1);
    // A later start that gives up must say why on its error stream, not just return a code.
    QVERIFY2(!_helper_errors.trimmed().isEmpty(), "the later start gave no reason");
    // The time includes starting and ending the helper, hence the wide margin over 500 ms. It is
    // still far below the 10 seconds after which run_helper itself would give up.
    QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
    // The request that came too late is still answered, harmlessly.
    QTRY_COMPARE(shown, 1);
}

void TestSingleInstance::asking_with_nobody_listening_fails_within_the_bound()
{
    SingleInstance later(_folder->path());
    QElapsedTimer elapsed;
    elapsed.start();
    // This instance has claimed nothing and no server exists in the folder, so every try to
    // connect finds nobody.
    const auto answer = later.ask_running_instance_to_show(std::chrono::milliseconds(300));
    QCOMPARE(answer.kind, SingleInstance::Answer::Kind::unanswered);
    QVERIFY(!answer.reason.isEmpty());
    // The lower bound shows that the call keeps trying for most of its 300 ms instead of giving up
    // at the first refusal; the upper one shows that it does end.
    QVERIFY2(elapsed.elapsed() >= 200 && elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestSingleInstance::a_stale_lock_from_a_crashed_run_is_taken_over()
{
    // The helper ends with code 0 yet leaves its lock file behind, as a crashed run would.
    QCOMPARE(run_helper({QStringLiteral("crash"), _folder->path()}), 0);
    SingleInstance running(_folder->path());
    // Without this check the test could pass with no stale lock to take over.
    QVERIFY(QFile::exists(running.lock_path()));
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());
    // The crashed run's socket went with its lock: later starts reach this one.
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
}

void TestSingleInstance::other_requests_show_nothing_data()
{
    QTest::addColumn<QByteArray>("request");
    // The first row is a complete line with the wrong word; the second never reaches a line end,
    // so there is no whole request to compare.
    QTest::newRow("another line") << QByteArray("quit\n");
    QTest::newRow("a long line without its end") << QByteArray(200, 'x');
}

void TestSingleInstance::other_requests_show_nothing()
{
    QFETCH(QByteArray, request);
    SingleInstance running(_folder->path());
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());
    QLocalSocket peer;
    peer.connectToServer(running.server_name());
    // This succeeds before the server has accepted anything, because the system completes the
    // connection to a listening socket by itself. The server's turn comes in the QTRY_COMPARE
    // below, which runs the event loop.
    QVERIFY(peer.waitForConnected(2000));
    peer.write(request);
    QVERIFY(peer.waitForBytesWritten(2000));
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
    // The peer is disconnected without a single byte of answer.
    QCOMPARE(peer.readAll(), QByteArray());
    QCOMPARE(shown, 0);
}

void TestSingleInstance::a_peer_without_its_request_is_dropped_at_its_deadline_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    // The beginning of a request with no line end, so sending something must not spare a peer from
    // the deadline.
    QTest::newRow("half a request") << QByteArray("sho");
}

void TestSingleInstance::a_peer_without_its_request_is_dropped_at_its_deadline()
{
    QFETCH(QByteArray, sent);
    constexpr int deadline_ms = 300;
    ChannelLimits limits;
    limits.connection_deadline = std::chrono::milliseconds(deadline_ms);
    SingleInstance running(_folder->path(), limits);
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());

    QLocalSocket idle;
    QElapsedTimer connected;
    idle.connectToServer(running.server_name());
    QVERIFY(idle.waitForConnected(2000));
    // Started before the event loop runs again, so before the server can accept this peer. The
    // measured time therefore covers the server's whole deadline: with 300 ms, anything under 270
    // ms fails below.
    connected.start();
    if (!sent.isEmpty()) {
        idle.write(sent);
        QVERIFY(idle.waitForBytesWritten(2000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QLocalSocket::UnconnectedState, 10000);
    // Dropped by its deadline, not at once (coarse timers may fire a little early).
    QVERIFY2(connected.elapsed() >= deadline_ms * 9 / 10, qPrintable(QString::number(connected.elapsed())));
    QCOMPARE(shown, 0);
    // Dropping the idle peer must leave the server able to serve the next start.
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
}

void TestSingleInstance::peers_beyond_the_cap_are_dropped_and_a_later_start_still_gets_through()
{
    ChannelLimits limits;
    // Long enough to tell the two reasons for a drop apart. Connecting seven peers takes about 7 *
    // 20 = 140 ms, and the surplus ones then get 1000 ms to be dropped, which ends before their
    // deadline of 1500 ms could do it.
    limits.connection_deadline = std::chrono::milliseconds(1500);
    limits.max_connections = 4;
    SingleInstance running(_folder->path(), limits);
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());

    // QVERIFY returns from the function it stands in, here the lambda, so a failure stops the
    // connecting and marks the test as failed but does not leave the test itself.
    auto connect_idle = [&running](std::vector<std::unique_ptr<QLocalSocket>>& peers, int count) {
        for (int i = 0; i < count; ++i) {
            // Sockets cannot be copied or moved, so the vector owns them through pointers.
            peers.push_back(std::make_unique<QLocalSocket>());
            peers.back()->connectToServer(running.server_name());
            QVERIFY(peers.back()->waitForConnected(2000));
            // The server takes this one before the next arrives.
            QTest::qWait(20);
        }
    };
    auto unconnected = [](const std::vector<std::unique_ptr<QLocalSocket>>& peers) {
        // count_if gives a ptrdiff_t, and QCOMPARE wants the same type on both sides, hence the
        // casts below.
        return std::count_if(peers.begin(), peers.end(), [](const auto& peer) {
            return peer->state() == QLocalSocket::UnconnectedState;
        });
    };
    std::vector<std::unique_ptr<QLocalSocket>> taken;
    std::vector<std::unique_ptr<QLocalSocket>> beyond;
    connect_idle(taken, limits.max_connections);
    connect_idle(beyond, 3);
    // The newest go at once, long before any deadline.
    QTRY_COMPARE_WITH_TIMEOUT(unconnected(beyond), std::ptrdiff_t(3), 1000);
    // Peers over the limit must not push out those already taken: all four remain connected.
    QCOMPARE(unconnected(taken), std::ptrdiff_t(0));

    // A later start arrives while all places are taken: it asks again until
    // the idle peers' deadline frees them.
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
    QTRY_COMPARE(unconnected(taken), std::ptrdiff_t(limits.max_connections));
}

// Qt closes a server whose accept fails and removes its socket; here the
// process runs out of descriptors just as a peer arrives.
void TestSingleInstance::the_server_listens_again_after_running_out_of_descriptors()
{
    ChannelLimits limits;
    // A short interval, so that the return of the server fits well within the waits below.
    limits.listening_check = std::chrono::milliseconds(100);
    SingleInstance running(_folder->path(), limits);
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QStringList log;
    // The sink refers to a local list, so it is taken out again once the log lines are in.
    set_log_sink([&log](const QString& line) { log << line; });
    QVERIFY(running.claim());
    QVERIFY(QFile::exists(running.server_name()));

    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &previous), 0);
    int highest = 0;
    // Finds the highest descriptor in use, so the lowered limit can sit just above it and few
    // fillers are needed.
    for (int descriptor = 0; descriptor < 4096; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1)
            highest = descriptor;
    }
    rlimit scarce = previous;
    // The limit is one past the highest number allowed: with 20 as the highest in use it becomes
    // 28, and new descriptors can go up to 27. The hard limit stays as it was, so the old value
    // can be restored.
    scarce.rlim_cur = static_cast<rlim_t>(highest) + 8;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    std::vector<int> fillers;
    // dup takes the lowest free number, so this also fills gaps below the highest one and stops
    // when none is left.
    for (int filler; (filler = ::dup(STDERR_FILENO)) != -1;)
        fillers.push_back(filler);
    // Confirms that the loop ended at the process's own limit and not for some other reason.
    QCOMPARE(errno, EMFILE);
    // One descriptor for the peer, none for the server's side of it.
    ::close(fillers.back());
    // Forgotten as well as closed, because the peer gets this number next and the cleanup loop
    // must not close it a second time.
    fillers.pop_back();
    auto peer = std::make_unique<QLocalSocket>();
    peer->connectToServer(running.server_name());
    // Kept for now and checked after the fillers are closed and the limit is back.
    const bool peer_connected = peer->waitForConnected(2000);
    // Here the event loop runs and the server tries to accept with no descriptor to spare. The
    // missing socket file shows that it has stopped listening.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(running.server_name()), 5000);
    peer.reset();
    for (int filler : fillers)
        ::close(filler);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &previous), 0);
    QVERIFY(peer_connected);

    // The socket has to come back under the same name, since that is where later starts look.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(running.server_name()), 5000);
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
    set_log_sink({});
    // Two lines for one interruption: the loss and the return, however many checks ran in between.
    // The first ends in a reason that varies, so its start alone is compared.
    QCOMPARE(log.size(), 2);
    QVERIFY2(log[0].startsWith(QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień przerwane, wznawiam: ")),
             qPrintable(log[0]));
    QCOMPARE(log[1], QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień wznowione."));
}

void TestSingleInstance::the_folder_is_the_users_own_data()
{
    // `runtime` picks how the folder is prepared and what the environment says; `runtime_taken`
    // tells whether it should be chosen or passed over for a folder under the temporary one.
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<bool>("runtime_taken");
    QTest::newRow("the runtime folder") << "own" << true;
    QTest::newRow("no runtime folder") << "unset" << false;
    QTest::newRow("another user's runtime folder") << "other user's" << false;
    QTest::newRow("a runtime folder open to others") << "open" << false;
}

void TestSingleInstance::the_folder_is_the_users_own()
{
    QFETCH(QString, runtime);
    QFETCH(bool, runtime_taken);
    const QString runtime_folder = _folder->filePath(QStringLiteral("runtime"));
    const QString temporary = _folder->filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(runtime_folder) && set_mode(runtime_folder, 0700));
    // Writable by everyone with the sticky bit set, as a system's shared temporary folder is.
    QVERIFY(QDir().mkdir(temporary) && set_mode(temporary, 01777));
    if (runtime == u"other user's")
        QVERIFY(give_to_other_user(runtime_folder));
    if (runtime == u"open")
        QVERIFY(set_mode(runtime_folder, 0777));
    // The environment belongs to the whole process, so both variables are saved here and put back
    // before the first comparison, whose failure would leave the function.
    const QByteArray previous_runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray previous_temporary = qgetenv("TMPDIR");
    if (runtime == u"unset")
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_folder));
    qputenv("TMPDIR", QFile::encodeName(temporary));
    QStringList log;
    set_log_sink([&log](const QString& line) { log << line; });
    const QString folder = instance_folder();
    set_log_sink({});
    qputenv("XDG_RUNTIME_DIR", previous_runtime);
    qputenv("TMPDIR", previous_temporary);

    // The fallback carries the user's id in its name, so that users sharing one temporary folder
    // get different ones.
    const QString own = temporary + QStringLiteral("/korvane-") + instance_user_id();
    QCOMPARE(folder, runtime_taken ? runtime_folder : own);
    // In the fallback rows nothing here creates the folder, so this also checks that
    // instance_folder made it, closed to others.
    QCOMPARE(mode_of(folder), mode_t(0700));
    QVERIFY(!folder_refusal(folder));
    // Set but refused, it is named in the log.
    QCOMPARE(log.size(), runtime == u"other user's" || runtime == u"open" ? 1 : 0);
}

void TestSingleInstance::a_folder_others_could_plant_in_is_refused_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("another user's") << "other user's";
    QTest::newRow("the shared temporary folder") << "shared";
    QTest::newRow("a link to the user's folder") << "link";
}

// What another user planted there, a live lock and a socket that answers, is
// not obeyed: the later start goes on as the first.
void TestSingleInstance::a_folder_others_could_plant_in_is_refused()
{
    QFETCH(QString, folder);
    const QString planted_folder = _folder->filePath(QStringLiteral("planted"));
    QVERIFY(QDir().mkdir(planted_folder) && set_mode(planted_folder, 0700));
    SingleInstance planted(planted_folder);
    int shown = 0;
    planted.on_show_requested = [&] { ++shown; };
    // Claimed while the folder is still private and the user's own; the change that makes it
    // unacceptable follows.
    QVERIFY(planted.claim());
    QString asked = planted_folder;
    if (folder == u"other user's")
        QVERIFY(give_to_other_user(planted_folder));
    else if (folder == u"shared")
        QVERIFY(set_mode(planted_folder, 01777));
    else {
        // The folder behind the link stays private and the user's own, so the link alone must be
        // the reason for refusing.
        asked = _folder->filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(planted_folder, asked));
    }

    QCOMPARE(run_helper({QStringLiteral("ask"), asked, QStringLiteral("2000")}), 2);
    QCOMPARE(shown, 0);
    QVERIFY2(_helper_output.startsWith(QStringLiteral("[Core] Nie można sprawdzić, czy program już działa: ")),
             qPrintable(_helper_output));
    // The message names the path that was asked for, so in the link row it is the link and not its
    // target.
    QVERIFY2(_helper_output.contains(asked), qPrintable(_helper_output));
}

void TestSingleInstance::a_lock_or_socket_of_another_user_is_refused_data()
{
    QTest::addColumn<bool>("lock_planted");
    QTest::addColumn<bool>("socket_planted");
    // The exit code expected: 2 when the later start goes on as the first, 4 when it finds its own
    // user's run but refuses the socket.
    QTest::addColumn<int>("later_start");
    // The start of the helper's expected output; empty means that it must print nothing there.
    QTest::addColumn<QString>("logged");
    // The later start claims the lock, and the socket, itself.
    QTest::newRow("lock and socket") << true << true << 2 << "[Core] Odrzucono plik blokady: ";
    QTest::newRow("lock") << true << false << 2 << "[Core] Odrzucono plik blokady: ";
    // The lock is held by a run of the user's own; its socket is not obeyed.
    QTest::newRow("socket") << false << true << 4 << "";
}

void TestSingleInstance::a_lock_or_socket_of_another_user_is_refused()
{
    QFETCH(bool, lock_planted);
    QFETCH(bool, socket_planted);
    QFETCH(int, later_start);
    QFETCH(QString, logged);
    SingleInstance planted(_folder->path());
    int shown = 0;
    planted.on_show_requested = [&] { ++shown; };
    QVERIFY(planted.claim());
    // Changed after the claim, so the lock is live and the socket listening, and the owner is the
    // one thing wrong.
    if (lock_planted)
        QVERIFY(give_to_other_user(planted.lock_path()));
    if (socket_planted)
        QVERIFY(give_to_other_user(planted.server_name()));

    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("2000")}), later_start);
    QCOMPARE(shown, 0);
    if (later_start == 4)
        QVERIFY2(_helper_errors.contains(planted.server_name()), qPrintable(_helper_errors));
    // Handled apart because every text starts with an empty one, so the check below would accept
    // any output.
    if (logged.isEmpty())
        QVERIFY2(_helper_output.isEmpty(), qPrintable(_helper_output));
    else
        QVERIFY2(_helper_output.startsWith(logged), qPrintable(_helper_output));
}

// The socket and its folder opened to everyone, so only the server's own
// check stands between another user and the window.
void TestSingleInstance::another_users_later_start_is_refused()
{
    SingleInstance running(_folder->path());
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    // Raises the same counter as the show request, so either kind getting through is noticed.
    running.on_protect_requested = [&] { ++shown; };
    QStringList log;
    set_log_sink([&log](const QString& line) { log << line; });
    QVERIFY(running.claim());
    // Another user needs to pass through the folder and to have write permission on the socket to
    // connect at all.
    QVERIFY(set_mode(_folder->path(), 0755) && set_mode(running.server_name(), 0777));

    const QString user = QString::number(other_user());
    // Exit code 1 from the helper and an untouched counter show the refusal from both sides.
    QCOMPARE(run_helper({QStringLiteral("send-as"), user, running.server_name()}), 1);
    QCOMPARE(shown, 0);
    // Compared as a whole list: one refused connection leaves exactly one line, naming the user
    // id.
    QCOMPARE(log, QStringList{QStringLiteral("[Core] Odrzucono połączenie: proces innego użytkownika (uid %1)")
                                  .arg(user)});
    // The user's own later start still gets through.
    QCOMPARE(run_helper({QStringLiteral("send-as"), QString::number(::geteuid()), running.server_name()}), 0);
    QCOMPARE(shown, 1);
    set_log_sink({});
}

// A socket file of the user's own with another user's process listening
// behind it (linked in after it was looked at, say).
void TestSingleInstance::another_users_process_answering_is_refused()
{
    SingleInstance running(_folder->path());
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());
    // A folder of the other user's own, so that the helper running as that user can create its
    // socket there.
    QTemporaryDir others;
    QVERIFY(others.isValid() && give_to_other_user(others.path()));
    const QString others_socket = others.filePath(QStringLiteral("socket"));
    QProcess impostor;
    impostor.start(QStringLiteral(SINGLE_INSTANCE_HELPER),
                   {QStringLiteral("serve-as"), QString::number(other_user()), others_socket});
    QVERIFY(impostor.waitForStarted(5000));
    // The line arrives once the helper listens; moving the socket file earlier could find nothing
    // to move.
    QVERIFY2(impostor.waitForReadyRead(5000) && impostor.readLine() == "listening\n",
             qPrintable(QString::fromUtf8(impostor.readAllStandardError())));
    // Renaming replaces the running instance's socket file in one step, and the helper goes on
    // listening behind it, as a socket stays bound to its file and not to the name. Later starts
    // now reach the other user's process.
    QVERIFY(::rename(QFile::encodeName(others_socket).constData(),
                     QFile::encodeName(running.server_name()).constData())
            == 0);
    // With the file owned by the user again, a look at the file finds nothing wrong, so the
    // refusal must come from checking the process that answers.
    QVERIFY(::lchown(QFile::encodeName(running.server_name()).constData(), ::geteuid(), ::getegid()) == 0);

    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("2000")}), 4);
    // The reason names the process's user id, which tells this case from a refused socket file.
    QVERIFY2(_helper_errors.contains(QStringLiteral("proces innego użytkownika (uid %1)").arg(other_user())),
             qPrintable(_helper_errors));
    QCOMPARE(shown, 0);
    // The helper serves until it is stopped; waiting for its end keeps it from outliving the
    // folder it was given.
    impostor.kill();
    QVERIFY(impostor.waitForFinished(5000));
}

// Starts a core application without a window system: the sockets and timers need an event loop but
// no display.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
