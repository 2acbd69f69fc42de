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
};

void TestNumberFormat::one_decimal_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << -78.4 << "-78.4";
    QTest::newRow("whole") << -60.0 << "-60.0";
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
    QTest::newRow("shortest round trip") << 0.1 << "0.1";
    QTest::newRow("negative") << -3.0 << "-3.0";
}

QTEST_GUILESS_MAIN(TestNumberFormat)
#include "tst_number_format.moc"
