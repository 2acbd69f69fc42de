#include "common/log.h"
#include "main/single_instance.h"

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
#include <sys/resource.h>
#include <unistd.h>

using namespace korvane;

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

private:
    // Runs the helper to its end, without serving the running instance meanwhile
    // unless `serve` is set.
    int run_helper(const QStringList& arguments, bool serve = true);

    std::unique_ptr<QTemporaryDir> _folder;
    QString _helper_errors;
};

void TestSingleInstance::init()
{
    _folder = std::make_unique<QTemporaryDir>();
    QVERIFY(_folder->isValid());
}

int TestSingleInstance::run_helper(const QStringList& arguments, bool serve)
{
    QProcess helper;
    helper.start(QStringLiteral(SINGLE_INSTANCE_HELPER), arguments);
    if (!helper.waitForStarted(5000))
        return -1;
    if (serve) {
        QElapsedTimer waited;
        waited.start();
        while (helper.state() != QProcess::NotRunning && waited.elapsed() < 10000)
            QTest::qWait(10);
    }
    if (helper.state() != QProcess::NotRunning && !helper.waitForFinished(10000))
        return -1;
    _helper_errors = QString::fromUtf8(helper.readAllStandardError());
    return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

void TestSingleInstance::only_one_instance_holds_the_lock()
{
    auto first = std::make_unique<SingleInstance>(_folder->path());
    QVERIFY(first->claim());
    QVERIFY(QFile::exists(first->lock_path()));
    SingleInstance second(_folder->path());
    QVERIFY(!second.claim());
    first.reset();
    QVERIFY(!QFile::exists(second.lock_path()));
    SingleInstance third(_folder->path());
    QVERIFY(third.claim());
}

void TestSingleInstance::a_later_start_makes_the_running_one_show_its_window()
{
    SingleInstance running(_folder->path());
    int shown = 0;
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
    QVERIFY2(!_helper_errors.trimmed().isEmpty(), "the later start gave no reason");
    QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
    // The request that came too late is still answered, harmlessly.
    QTRY_COMPARE(shown, 1);
}

void TestSingleInstance::asking_with_nobody_listening_fails_within_the_bound()
{
    SingleInstance later(_folder->path());
    QElapsedTimer elapsed;
    elapsed.start();
    const auto answer = later.ask_running_instance_to_show(std::chrono::milliseconds(300));
    QCOMPARE(answer.kind, SingleInstance::Answer::Kind::unanswered);
    QVERIFY(!answer.reason.isEmpty());
    QVERIFY2(elapsed.elapsed() >= 200 && elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestSingleInstance::a_stale_lock_from_a_crashed_run_is_taken_over()
{
    QCOMPARE(run_helper({QStringLiteral("crash"), _folder->path()}), 0);
    SingleInstance running(_folder->path());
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
    QVERIFY(peer.waitForConnected(2000));
    peer.write(request);
    QVERIFY(peer.waitForBytesWritten(2000));
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(peer.readAll(), QByteArray());
    QCOMPARE(shown, 0);
}

void TestSingleInstance::a_peer_without_its_request_is_dropped_at_its_deadline_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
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
    connected.start();
    if (!sent.isEmpty()) {
        idle.write(sent);
        QVERIFY(idle.waitForBytesWritten(2000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QLocalSocket::UnconnectedState, 10000);
    // Dropped by its deadline, not at once (coarse timers may fire a little early).
    QVERIFY2(connected.elapsed() >= deadline_ms * 9 / 10, qPrintable(QString::number(connected.elapsed())));
    QCOMPARE(shown, 0);
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
}

void TestSingleInstance::peers_beyond_the_cap_are_dropped_and_a_later_start_still_gets_through()
{
    ChannelLimits limits;
    limits.connection_deadline = std::chrono::milliseconds(1500);
    limits.max_connections = 4;
    SingleInstance running(_folder->path(), limits);
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QVERIFY(running.claim());

    auto connect_idle = [&running](std::vector<std::unique_ptr<QLocalSocket>>& peers, int count) {
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<QLocalSocket>());
            peers.back()->connectToServer(running.server_name());
            QVERIFY(peers.back()->waitForConnected(2000));
            // The server takes this one before the next arrives.
            QTest::qWait(20);
        }
    };
    auto unconnected = [](const std::vector<std::unique_ptr<QLocalSocket>>& peers) {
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
    limits.listening_check = std::chrono::milliseconds(100);
    SingleInstance running(_folder->path(), limits);
    int shown = 0;
    running.on_show_requested = [&] { ++shown; };
    QStringList log;
    set_log_sink([&log](const QString& line) { log << line; });
    QVERIFY(running.claim());
    QVERIFY(QFile::exists(running.server_name()));

    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &previous), 0);
    int highest = 0;
    for (int descriptor = 0; descriptor < 4096; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1)
            highest = descriptor;
    }
    rlimit scarce = previous;
    scarce.rlim_cur = static_cast<rlim_t>(highest) + 8;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    std::vector<int> fillers;
    for (int filler; (filler = ::dup(STDERR_FILENO)) != -1;)
        fillers.push_back(filler);
    QCOMPARE(errno, EMFILE);
    // One descriptor for the peer, none for the server's side of it.
    ::close(fillers.back());
    fillers.pop_back();
    auto peer = std::make_unique<QLocalSocket>();
    peer->connectToServer(running.server_name());
    const bool peer_connected = peer->waitForConnected(2000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(running.server_name()), 5000);
    peer.reset();
    for (int filler : fillers)
        ::close(filler);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &previous), 0);
    QVERIFY(peer_connected);

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(running.server_name()), 5000);
    QCOMPARE(run_helper({QStringLiteral("ask"), _folder->path(), QStringLiteral("5000")}), 0);
    QCOMPARE(shown, 1);
    set_log_sink({});
    QCOMPARE(log.size(), 2);
    QVERIFY2(log[0].startsWith(QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień przerwane, wznawiam: ")),
             qPrintable(log[0]));
    QCOMPARE(log[1], QStringLiteral("[Core] Nasłuchiwanie kolejnych uruchomień wznowione."));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
