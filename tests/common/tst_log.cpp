#include "common/log.h"

#include <QtTest>

using namespace korvane;

// A log line is one line, whatever outside text it carries.
class TestLog : public QObject {
    Q_OBJECT

private slots:
    void control_characters_are_escaped_data();
    void control_characters_are_escaped();
};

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
    QCOMPARE(lines, QStringList{written});
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
