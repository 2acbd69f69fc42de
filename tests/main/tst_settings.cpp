#include "common/log.h"
#include "main/settings.h"

#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace korvane;

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void written_bytes_data();
    void written_bytes();
    void read_back_equals_written();
    void reading_data();
    void reading();
    void interrupted_write_keeps_the_old_file();
    void unwritable_path_reports_an_error();

private:
    QString path() const { return _dir->filePath(QStringLiteral("config.json")); }
    void write_file(const QByteArray& bytes)
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::unique_ptr<QTemporaryDir> _dir;
    QStringList _log;
};

void TestSettings::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    _log.clear();
    set_log_sink([this](const QString& line) { _log << line; });
}

void TestSettings::cleanup()
{
    set_log_sink({});
}

void TestSettings::written_bytes_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << "MyPhone" << -72 << 3.0
                           << QByteArray(R"({"target": "MyPhone", "threshold": -72, "timeout": 3.0})");
    QTest::newRow("polish letters") << QStringLiteral("Łódź żółw") << -40 << 1.0
                                    << QByteArray(R"({"target": "\u0141\u00f3d\u017a \u017c\u00f3\u0142w", "threshold": -40, "timeout": 1.0})");
    QTest::newRow("beyond the basic plane") << QStringLiteral("Tag 🚶") << -90 << 10.0
                                            << QByteArray(R"({"target": "Tag \ud83d\udeb6", "threshold": -90, "timeout": 10.0})");
    QTest::newRow("quotes and backslash") << QStringLiteral("a\"b\\c/d") << -70 << 7.5
                                          << QByteArray(R"({"target": "a\"b\\c/d", "threshold": -70, "timeout": 7.5})");
    QTest::newRow("control characters") << QStringLiteral("x\n\r\t\b\f") + QChar(0x01) + QChar(0x7f) << -70 << 2.0
                                        << QByteArray(R"({"target": "x\n\r\t\b\f\u0001\u007f", "threshold": -70, "timeout": 2.0})");
    QTest::newRow("empty target") << QString() << -55 << 1.0
                                  << QByteArray(R"({"target": "", "threshold": -55, "timeout": 1.0})");
}

void TestSettings::written_bytes()
{
    QFETCH(QString, target);
    QFETCH(int, threshold);
    QFETCH(double, timeout);
    QFETCH(QByteArray, expected);

    QCOMPARE(save_config({target, threshold, timeout}, path()), std::nullopt);
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
}

void TestSettings::read_back_equals_written()
{
    const QString names[] = {QStringLiteral("Łukasz’s Band"), QStringLiteral("a\"\\\n\u200f🚶"),
                             QStringLiteral("MyPhone")};
    for (const QString& name : names) {
        QCOMPARE(save_config({name, -63, 4.0}, path()), std::nullopt);
        const QJsonObject config = load_config(path());
        QCOMPARE(config.value("target").toString(), name);
        QCOMPARE(config.value("threshold").toInt(), -63);
        QCOMPARE(config.value("timeout").toDouble(), 4.0);
    }
    QVERIFY(_log.isEmpty());
}

void TestSettings::reading_data()
{
    QTest::addColumn<QByteArray>("content"); // "<missing>" for no file
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<bool>("logs_error");

    QTest::newRow("no file") << QByteArray("<missing>") << QJsonObject() << false;
    QTest::newRow("only threshold") << QByteArray(R"({"threshold": -55})")
                                    << QJsonObject{{"threshold", -55}} << false;
    QTest::newRow("extra keys kept out of the way") << QByteArray(R"({"target": "A", "extra": [1]})")
                                                    << QJsonObject{{"target", "A"}, {"extra", QJsonArray{1}}} << false;
    QTest::newRow("wrong value types are passed on as they are")
        << QByteArray(R"({"target": 5, "threshold": "x", "timeout": null})")
        << QJsonObject{{"target", 5}, {"threshold", "x"}, {"timeout", QJsonValue::Null}} << false;
    QTest::newRow("valid JSON but not an object") << QByteArray("[1, 2, 3]") << QJsonObject() << false;
    QTest::newRow("a bare number") << QByteArray("-70") << QJsonObject() << false;
    QTest::newRow("two values") << QByteArray(R"({"threshold": -50} {"threshold": -60})") << QJsonObject() << true;
    QTest::newRow("an unclosed array") << QByteArray(R"([{"threshold": -50})") << QJsonObject() << true;
    QTest::newRow("not JSON") << QByteArray("{target: MyPhone") << QJsonObject() << true;
    QTest::newRow("empty file") << QByteArray("") << QJsonObject() << true;
    QTest::newRow("NaN is not JSON") << QByteArray(R"({"timeout": NaN})") << QJsonObject() << true;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"target\": \"\xc3\x28\"}") << QJsonObject() << true;
    QTest::newRow("UTF-8 written by hand") << QByteArray("{\"target\": \"\xc5\x81uk\"}")
                                           << QJsonObject{{"target", QStringLiteral("Łuk")}} << false;
}

void TestSettings::reading()
{
    QFETCH(QByteArray, content);
    QFETCH(QJsonObject, expected);
    QFETCH(bool, logs_error);

    if (content != "<missing>")
        write_file(content);
    QCOMPARE(load_config(path()), expected);
    if (logs_error) {
        QCOMPARE(_log.size(), 1);
        QVERIFY2(_log.first().startsWith(QStringLiteral("Błąd czytania configu: ")), qPrintable(_log.first()));
        QVERIFY(_log.first().size() > QStringLiteral("Błąd czytania configu: ").size());
    } else {
        QCOMPARE(_log, QStringList());
    }
}

// A write cut short (here by a file size limit, as a full disk would) must leave
// the previous settings readable.
void TestSettings::interrupted_write_keeps_the_old_file()
{
    const QByteArray old_content = serialize_settings({QStringLiteral("OldPhone"), -60, 2.0});
    write_file(old_content);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 16;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = save_config({QString(200, QLatin1Char('x')), -80, 5.0}, path());
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &previous), 0);
    QVERIFY(error.has_value());
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old_content);
    QCOMPARE(QDir(_dir->path()).entryList(QDir::Files), QStringList{"config.json"});
}

void TestSettings::unwritable_path_reports_an_error()
{
    // A folder where the file should be: not writable even for root.
    QVERIFY(QDir(_dir->path()).mkdir(QStringLiteral("config.json")));
    const auto error = save_config({QStringLiteral("A"), -70, 1.0}, path());
    QVERIFY(error.has_value());
    QVERIFY(!error->isEmpty());
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
