#include "main/single_instance.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace korvane;

// One instance per user, with later starts played by a helper process.
class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void init();

    void only_one_instance_holds_the_lock();
    void a_later_start_makes_the_running_one_show_its_window();
    void a_running_instance_that_does_not_answer_lets_the_later_start_end();
    void asking_with_nobody_listening_fails_within_the_bound();
    void a_stale_lock_from_a_crashed_run_is_taken_over();
    void other_requests_show_nothing_data();
    void other_requests_show_nothing();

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
    const auto error = later.ask_running_instance_to_show(std::chrono::milliseconds(300));
    QVERIFY(error);
    QVERIFY(!error->isEmpty());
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
