/*
 * Checks how numbers are turned into text: with one decimal, with the shortest decimal that reads
 * back as the same double, and as a count with its Polish plural form. Each check is driven by a
 * table: Qt Test calls the _data slot first, then runs the slot of the same name once for each row
 * added there. The slot fetches its columns by name and type, so both slots must agree on the two.
 */
#include "common/number_format.h"

#include <QtTest>

#include <limits>

using namespace korvane;

class TestNumberFormat : public QObject {
    Q_OBJECT

private slots:
    void one_decimal_data();
    void one_decimal() { QFETCH(double, value); QFETCH(QString, expected); QCOMPARE(format_one_decimal(value), expected); }
    void shortest_real_data();
    void shortest_real() { QFETCH(double, value); QFETCH(QString, expected); QCOMPARE(format_shortest_real(value), expected); }
    void polish_plural_data();
    void polish_plural();
};

void TestNumberFormat::one_decimal_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << -78.4 << "-78.4";
    QTest::newRow("whole") << -60.0 << "-60.0";
    // -64.25 has an exact binary form, so it lies truly midway and the even digit 2 wins over 3.
    // In the next row 8 wins over 7 the same way.
    QTest::newRow("exact tie goes to even") << -64.25 << "-64.2";
    QTest::newRow("exact tie goes to even, upwards") << -64.75 << "-64.8";
    QTest::newRow("binary value just above the tie") << 0.35 << "0.3"; // 0.35 is 0.34999… in binary
    QTest::newRow("rounds up") << 3.16 << "3.2";
    QTest::newRow("large") << 1e20 << "100000000000000000000.0";
}

void TestNumberFormat::shortest_real_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole gets a decimal point") << 6.0 << "6.0";
    QTest::newRow("half") << 7.5 << "7.5";
    QTest::newRow("ten") << 10.0 << "10.0";
    // The double nearest to 0.1 is about 0.1000000000000000055, yet "0.1" is enough to read the
    // same value back.
    QTest::newRow("shortest round trip") << 0.1 << "0.1";
    QTest::newRow("negative") << -3.0 << "-3.0";
}

void TestNumberFormat::polish_plural_data()
{
    QTest::addColumn<long long>("count");
    QTest::addColumn<QString>("expected");
    QTest::newRow("1") << 1LL << "1 urządzenie";
    QTest::newRow("2") << 2LL << "2 urządzenia";
    QTest::newRow("4") << 4LL << "4 urządzenia";
    QTest::newRow("5") << 5LL << "5 urządzeń";
    QTest::newRow("11") << 11LL << "11 urządzeń";
    // 12 to 14 take the third form although they end in 2 to 4, and so do 112 and 1012; 22, 104
    // and 1002 take the second.
    QTest::newRow("12") << 12LL << "12 urządzeń";
    QTest::newRow("14") << 14LL << "14 urządzeń";
    QTest::newRow("21") << 21LL << "21 urządzeń";
    QTest::newRow("22") << 22LL << "22 urządzenia";
    QTest::newRow("25") << 25LL << "25 urządzeń";
    QTest::newRow("101") << 101LL << "101 urządzeń";
    QTest::newRow("104") << 104LL << "104 urządzenia";
    QTest::newRow("112") << 112LL << "112 urządzeń";
    QTest::newRow("113") << 113LL << "113 urządzeń";
    QTest::newRow("122") << 122LL << "122 urządzenia";
    QTest::newRow("1012") << 1012LL << "1012 urządzeń";
    QTest::newRow("1002") << 1002LL << "1002 urządzenia";
    QTest::newRow("0") << 0LL << "0 urządzeń";
    QTest::newRow("-2") << -2LL << "-2 urządzenia";
}

void TestNumberFormat::polish_plural()
{
    QFETCH(long long, count);
    QFETCH(QString, expected);
    // Qualified, because inside this slot the plain name would find the slot itself.
    const QString form = korvane::polish_plural(count, QStringLiteral("%1 urządzenie"), QStringLiteral("%1 urządzenia"),
                                                QStringLiteral("%1 urządzeń"));
    QCOMPARE(form.arg(count), expected);
}

QTEST_GUILESS_MAIN(TestNumberFormat)
#include "tst_number_format.moc"
