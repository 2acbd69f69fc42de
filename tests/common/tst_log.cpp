/*
 * Drives the logger through its public functions and compares two views of its output: the lines
 * handed to a sink installed with set_log_sink, and the lines read back from the log file. A
 * typical test installs a sink, opens a file, calls log_line and compares the two. The sink, the
 * open log file and its path are process-wide state, so they are reset after each test run.
 * Escaping, appending, folder and file modes, moving a full file aside, concurrent writers and
 * failed opening are covered, and at the end the choice of the default path.
 */
#include "common/log.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

using namespace korvane;

namespace {

// Splitting "a\nb\n" gives "a", "b" and an empty string, and the empty one is dropped. An empty
// file splits into one empty string, so last() is valid there and the result is an empty list.
QStringList lines_of(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file looks the same as an empty one to the caller, so tests that
    // need content must check for it.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // The last line ends too.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// A log line is one line, whatever outside text it carries; the log file
// holds what standard output shows, within its bound, and a file that cannot
// be written changes nothing else.
class TestLog : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void control_characters_are_escaped_data();
    void control_characters_are_escaped();
    void file_gets_what_standard_output_gets();
    void full_file_moves_aside();
    void lines_from_several_threads_stay_whole();
    void file_that_cannot_be_opened_changes_nothing_else_data();
    void file_that_cannot_be_opened_changes_nothing_else();
    void user_log_file_is_in_the_state_folder_data();
    void user_log_file_is_in_the_state_folder();

private:
    // One folder serves the whole test object, so files outlive the test that made them. Each test
    // that uses it picks its own file names.
    QTemporaryDir _folder;
};

// Qt Test runs this after every test function and data row, even when a check failed and returned
// early. That matters because several sinks hold references to local lists that are gone by then.
void TestLog::cleanup()
{
    close_log_file();
    set_log_sink({});
}

void TestLog::control_characters_are_escaped_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("written");

    QTest::newRow("plain Polish text stays") << QStringLiteral("[Core] Rozpoczynamy kalibracje dla: Łódź 🚶")
                                             << QStringLiteral("[Core] Rozpoczynamy kalibracje dla: Łódź 🚶");
    QTest::newRow("a forged second line")
        << QStringLiteral("[Core] Rozpoczynamy kalibracje dla: X\n[System] Wykonano blokadę ekranu (Linux/xdg).")
        << QStringLiteral("[Core] Rozpoczynamy kalibracje dla: X\\n[System] Wykonano blokadę ekranu (Linux/xdg).");
    QTest::newRow("carriage return and terminal escape")
        << QStringLiteral("a\rb\x1b[31mc") << QStringLiteral("a\\rb\\x1b[31mc");
    QTest::newRow("tab, DEL and a C1 control") << QStringLiteral("a\tb\x7f") + QChar(0x85)
                                               << QStringLiteral("a\\x09b\\x7f\\x85");
    // A right-to-left override would show "Opaska" + "txt.exe" as "Opaskaexe.txt".
    QTest::newRow("right-to-left override") << QStringLiteral("Opaska") + QChar(0x202E) + QStringLiteral("txt.exe")
                                            << QStringLiteral("Opaska\\u202etxt.exe");
    QTest::newRow("embeddings and pop, first and last")
        << QString(QChar(0x202A)) + QStringLiteral("a") + QChar(0x202B) + QChar(0x202C) + QChar(0x202D)
        << QStringLiteral("\\u202aa\\u202b\\u202c\\u202d");
    QTest::newRow("isolates") << QString(QChar(0x2066)) + QChar(0x2067) + QChar(0x2068) + QStringLiteral("b")
                                     + QChar(0x2069)
                              << QStringLiteral("\\u2066\\u2067\\u2068b\\u2069");
    // These sit just outside the escaped ranges 202A to 202E and 2066 to 2069, so a range one too
    // wide at either end fails here.
    QTest::newRow("neighbours of the controls stay")
        << QString(QChar(0x2029)) + QChar(0x202F) + QChar(0x2065) + QChar(0x206A)
        << QString(QChar(0x2029)) + QChar(0x202F) + QChar(0x2065) + QChar(0x206A);
}

void TestLog::control_characters_are_escaped()
{
    QFETCH(QString, line);
    QFETCH(QString, written);
    QStringList lines;
    set_log_sink([&](const QString& logged) { lines << logged; });
    log_line(line);
    set_log_sink({});
    // Comparing whole lists also proves that one call to log_line reaches the sink exactly once,
    // even when the text contains a line break.
    QCOMPARE(lines, QStringList{written});
}

void TestLog::file_gets_what_standard_output_gets()
{
    // Missing folders are made on the way, private: the log names devices.
    const QString path = _folder.filePath(QStringLiteral("state/korvane/korvane.log"));
    QStringList shown;
    set_log_sink([&](const QString& line) { shown << line; });
    QVERIFY(open_log_file(path));
    QCOMPARE(log_file_path(), path);
    log_line(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: Łódź 🚶"));
    log_line(QStringLiteral("forged\n[System] line"));
    // The file is read while the logger still has it open, so a line must have reached it by the
    // time log_line returns.
    QCOMPARE(lines_of(path), shown);
    // The forged text counts as one line, and a successful open adds none of its own.
    QCOMPARE(shown.size(), 2);

    // Windows keeps the profile's folders private by their access lists; Qt
    // shows no owner-only modes there.
#ifndef Q_OS_WIN
    const auto owner_only_folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Qt reports the current user's rights beside the owner's, so a folder with mode 0700 reads as
    // 0x7700 when its owner asks. Masking out the user bits leaves 0x7000, which can be compared
    // with the owner flags alone.
    const auto user_bits = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    const auto all_but_user = QFile::Permissions::fromInt(0x7777) & ~user_bits;
    for (const QString& folder : {_folder.filePath(QStringLiteral("state")), QFileInfo(path).path()})
        QCOMPARE(QFileInfo(folder).permissions() & all_but_user, owner_only_folder);
    QCOMPARE(QFileInfo(path).permissions() & all_but_user, QFile::ReadOwner | QFile::WriteOwner);
#endif

    // A file from before is appended to, and made private if it was not.
    close_log_file();
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(open_log_file(path));
    log_line(QStringLiteral("third"));
    // The list still holds the first two lines, so this fails if reopening truncates the file.
    QCOMPARE(lines_of(path), shown);
    QCOMPARE(shown.size(), 3);
#ifndef Q_OS_WIN
    QCOMPARE(QFileInfo(path).permissions() & all_but_user, QFile::ReadOwner | QFile::WriteOwner);
#endif
}

void TestLog::full_file_moves_aside()
{
    const QString path = _folder.filePath(QStringLiteral("rotated.log"));
    const QString previous = path + QStringLiteral(".1");
    set_log_sink([](const QString&) {});
    // Ten lines of 10 bytes each fit, the eleventh does not.
    constexpr qint64 limit = 100;
    QVERIFY(open_log_file(path, limit));
    QStringList written;
    for (int i = 0; i < 25; ++i) {
        // Padding the number to two digits keeps every line at 9 characters plus the line feed.
        written << QStringLiteral("line %1 .").arg(i, 2, 10, QLatin1Char('0'));
        log_line(written.last());
    }
    // Two files at most: the one before the last move is gone.
    QCOMPARE(lines_of(previous), written.mid(10, 10));
    QCOMPARE(lines_of(path), written.mid(20));
    QVERIFY(QFileInfo(path).size() <= limit);
    QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
}

void TestLog::lines_from_several_threads_stay_whole()
{
    const QString path = _folder.filePath(QStringLiteral("threads.log"));
    set_log_sink([](const QString&) {});
    // 800 lines of 22 bytes come to 17600, so the file has to move aside several times while the
    // threads are writing. Early lines are lost by design, which is why only the form of the kept
    // lines is checked, not their number.
    constexpr qint64 limit = 4096;
    QVERIFY(open_log_file(path, limit));
    constexpr int threads = 4;
    constexpr int lines_each = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // run.
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i)
                log_line(QStringLiteral("thread %1 line %2 end").arg(t).arg(i, 3, 10, QLatin1Char('0')));
        });
    }
    for (auto& writer : writers)
        writer.join();
    // The anchors and fixed digit counts reject cut or merged lines. They also limit the constants
    // above to 10 threads and 1000 lines each.
    const QRegularExpression whole(QStringLiteral("^thread \\d line \\d{3} end$"));
    const QStringList kept = lines_of(path + QStringLiteral(".1")) + lines_of(path);
    // Without this, a missing file would give an empty list and the loop below would pass without
    // checking anything.
    QVERIFY(!kept.isEmpty());
    for (const QString& line : kept)
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
    QVERIFY(QFileInfo(path).size() <= limit && QFileInfo(path + QStringLiteral(".1")).size() <= limit);
}

void TestLog::file_that_cannot_be_opened_changes_nothing_else_data()
{
    QTest::addColumn<QString>("in_the_way");
    QTest::addColumn<bool>("folder_in_the_way");
    QTest::addColumn<QString>("path");
    // Files rather than permissions, so the test holds when run as root.
    QTest::newRow("a file where the folder goes") << QStringLiteral("state") << false
                                                  << QStringLiteral("state/korvane/korvane.log");
    QTest::newRow("a folder where the file goes") << QStringLiteral("korvane.log") << true
                                                  << QStringLiteral("korvane.log");
}

void TestLog::file_that_cannot_be_opened_changes_nothing_else()
{
    QFETCH(QString, in_the_way);
    QFETCH(bool, folder_in_the_way);
    QFETCH(QString, path);
    // A fresh folder per row is needed, since the shared one may already hold a real "state"
    // folder from another test.
    const QTemporaryDir root;
    if (folder_in_the_way) {
        QVERIFY(QDir(root.path()).mkdir(in_the_way));
    } else {
        // Opening for writing creates the empty file that blocks the path; it closes at the end of
        // this block.
        QFile file(root.filePath(in_the_way));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QStringList shown;
    set_log_sink([&](const QString& line) { shown << line; });
    QVERIFY(!open_log_file(root.filePath(path)));
    QCOMPARE(log_file_path(), QString());
    // The failure is reported once, through the sink. Only the start of the message is compared,
    // because the reason after the colon depends on the system.
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.first().startsWith(QStringLiteral("[ERROR] Nie można zapisywać dziennika w pliku ")
                                      + QDir::toNativeSeparators(root.filePath(path)) + QStringLiteral(": ")),
             qPrintable(shown.first()));
    log_line(QStringLiteral("[Core] after"));
    QCOMPARE(shown.last(), QStringLiteral("[Core] after"));
    QCOMPARE(shown.size(), 2);
}

void TestLog::user_log_file_is_in_the_state_folder_data()
{
    QTest::addColumn<QByteArray>("state_home");
    QTest::addColumn<QString>("expected");
#ifdef Q_OS_LINUX
    const QString fallback = QDir::homePath() + QStringLiteral("/.local/state/korvane/korvane.log");
    QTest::newRow("XDG_STATE_HOME") << QByteArray("/tmp/stan") << QStringLiteral("/tmp/stan/korvane/korvane.log");
    // The XDG base directory rules require absolute paths, so a relative value must give the same
    // result as no value.
    QTest::newRow("a relative one is ignored") << QByteArray("stan") << fallback;
    QTest::newRow("unset") << QByteArray() << fallback;
#else
    QTest::newRow("local data folder")
        << QByteArray() << QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                               + QStringLiteral("/korvane/korvane.log");
#endif
}

void TestLog::user_log_file_is_in_the_state_folder()
{
    QFETCH(QByteArray, state_home);
    QFETCH(QString, expected);
    const QByteArray before = qgetenv("XDG_STATE_HOME");
    // An empty value in the row means the variable is removed, so the rows do not cover one that
    // is set but empty.
    if (state_home.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", state_home);
    const QString found = user_log_file();
    qputenv("XDG_STATE_HOME", before);
    QCOMPARE(found, expected);
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include
// follows because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
