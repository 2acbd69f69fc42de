/*
 * Raises SIGTERM, SIGINT and SIGHUP inside the test process and checks when and where the callback
 * given to watch_exit_signals runs. One watch, installed before the first test, serves them all;
 * its callback appends to two lists that init empties between tests. Deliveries need a running
 * event loop, so the tests raise first and then wait with the QTRY macros.
 */
#include "main/desktop/exit_signals.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <thread>

#include <unistd.h>

// The exit signals reach the program's exit on the GUI thread, from its event
// loop, and the process lives on to run it.
class TestExitSignals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void each_signal_reaches_the_gui_thread_data();
    void each_signal_reaches_the_gui_thread();
    void a_burst_beyond_the_pipe_never_blocks_the_handler();

private:
    QStringList _names;
    QList<QThread*> _threads;
};

void TestExitSignals::initTestCase()
{
    // Must succeed before anything is raised: the default action of these three signals ends the
    // process.
    QVERIFY(korvane::watch_exit_signals([this](const QString& name) {
        _names << name;
        _threads << QThread::currentThread();
    }));
}

void TestExitSignals::init()
{
    // Deliveries left over from the previous test land in the lists first, so that clearing
    // removes them too.
    QCoreApplication::processEvents();
    _names.clear();
    _threads.clear();
}

void TestExitSignals::each_signal_reaches_the_gui_thread_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("from_another_thread");
    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM" << false;
    QTest::newRow("SIGINT") << SIGINT << "SIGINT" << false;
    QTest::newRow("SIGHUP") << SIGHUP << "SIGHUP" << false;
    QTest::newRow("SIGTERM taken by another thread") << SIGTERM << "SIGTERM" << true;
}

void TestExitSignals::each_signal_reaches_the_gui_thread()
{
    QFETCH(int, number);
    QFETCH(QString, name);
    QFETCH(bool, from_another_thread);

    if (from_another_thread) {
        // raise signals the calling thread, so the handler runs on this one; join makes sure it
        // has returned before the checks.
        std::thread([number] { ::raise(number); }).join();
    } else {
        QCOMPARE(::raise(number), 0);
    }
    // Nothing runs inside the handler.
    QVERIFY(_names.isEmpty());
    QTRY_COMPARE(_names, QStringList{name});
    QCOMPARE(_threads, QList<QThread*>{QCoreApplication::instance()->thread()});
}

void TestExitSignals::a_burst_beyond_the_pipe_never_blocks_the_handler()
{
    // More than a pipe holds (64 KiB on Linux), with nothing reading meanwhile.
    constexpr int burst = 100000;
    // The loop never returns to the event loop, so a handler that waited for room would hang here.
    for (int i = 0; i < burst; ++i)
        QCOMPARE(::raise(SIGHUP), 0);
    QTRY_VERIFY(!_names.isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(_names.size() < burst);
    QCOMPARE(_names.count(QStringLiteral("SIGHUP")), _names.size());
}

QTEST_GUILESS_MAIN(TestExitSignals)
#include "tst_exit_signals.moc"
