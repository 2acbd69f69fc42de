/*
 * Checks the autostart entry by reading back what was written, as a launcher would. entry_value()
 * finds a key and undoes the string escapes, split_exec() undoes the Exec quoting, and
 * validated_exec() runs desktop-file-validate before both. The tests share one temporary
 * XDG_CONFIG_HOME, set in initTestCase(); init() empties its autostart path and collects log lines
 * in _log. Entries are made directly through register_login_start() and through
 * on_login_start_toggled(), whose error texts are checked too.
 */
#include "common/log.h"
#include "main/controllers/login_start.h"
#include "main/desktop/autostart.h"
#include "main/desktop/config_file.h"

#include <QtTest>

using namespace korvane;

namespace {

// A desktop entry's string value as a reader sees it: \s, \n, \t, \r, \\.
QString unescape_string_value(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (value[i] != u'\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const QChar next = value[++i];
        out += next == u's' ? QChar(u' ') : next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t')
             : next == u'r' ? QChar(u'\r') : next;
    }
    return out;
}

// An Exec value split into arguments as a launcher does: double quotes group,
// and inside them \ escapes ", `, $ and \; "%%" is a percent sign. An unquoted
// reserved character, or a lone %, is an error (an empty list).
QStringList split_exec(const QString& exec)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QStringList arguments;
    QString current;
    // Tells an empty quoted argument, which counts, from no argument at all, so that two spaces in
    // a row add nothing.
    bool in_argument = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (c == u' ') {
            if (in_argument)
                arguments << current;
            current.clear();
            in_argument = false;
        } else if (c == u'"') {
            in_argument = true;
            // Starts after the opening quote and stops on the closing one, which the outer loop
            // then skips. The argument stays open, so a"b c"d becomes the single argument ab cd.
            for (++i; i < exec.size() && exec[i] != u'"'; ++i) {
                if (exec[i] == u'\\') {
                    // The end is tested before the character is read, so a backslash at the end of
                    // the value gives an error and not a read past it.
                    if (++i == exec.size() || !QStringLiteral("\"`$\\").contains(exec[i]))
                        return {};
                }
                // Steps onto the second percent sign, which is then appended once: 100%% becomes
                // 100%.
                if (exec[i] == u'%' && (++i == exec.size() || exec[i] != u'%'))
                    return {};
                current += exec[i];
            }
            // The text ended before a closing quote was found.
            if (i == exec.size())
                return {};
        } else if (c == u'%') {
            if (++i == exec.size() || exec[i] != u'%')
                return {};
            current += u'%';
            in_argument = true;
        } else if (reserved.contains(c)) {
            // Space, double quote and percent were handled above; the other reserved characters
            // are errors outside quotes.
            return {};
        } else {
            current += c;
            in_argument = true;
        }
    }
    // The last argument has no space after it to end it.
    if (in_argument)
        arguments << current;
    return arguments;
}

} // namespace

// The login start on Linux: the autostart entry under XDG_CONFIG_HOME.
class TestAutostart : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tick_writes_a_valid_entry_untick_removes_it_data();
    void tick_writes_a_valid_entry_untick_removes_it();
    void an_installed_program_is_started_by_its_name();
    void the_checkbox_registers_the_folder_in_use();
    void failures_are_reported_and_logged_data();
    void failures_are_reported_and_logged();

private:
    QString entry_path() const
    {
        return _config_home.filePath(QStringLiteral("autostart/io.github.korvane.Korvane.desktop"));
    }
    QString entry_value(const QString& key) const;
    // The entry's Exec as arguments; checks that desktop-file-validate finds nothing wrong.
    QStringList validated_exec() const;

    QTemporaryDir _config_home;
    // Lines caught by the sink that init() installs.
    QStringList _log;
};

void TestAutostart::initTestCase()
{
    QVERIFY(_config_home.isValid());
    qputenv("XDG_CONFIG_HOME", _config_home.path().toLocal8Bit());
}

void TestAutostart::init()
{
    // The path can hold a folder or, after the "tick" failure case, a plain file. Each of these
    // two calls removes one kind and does nothing for the other.
    QDir(_config_home.filePath(QStringLiteral("autostart"))).removeRecursively();
    QFile::remove(_config_home.filePath(QStringLiteral("autostart")));
    _log.clear();
    set_log_sink([this](const QString& line) { _log << line; });
}

void TestAutostart::cleanup()
{
    // The sink holds this object, and the settings folder is shared by the whole process; neither
    // may carry over into the next test.
    set_log_sink({});
    set_settings_folder(QString());
}

QString TestAutostart::entry_value(const QString& key) const
{
    QFile file(entry_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        // The equals sign belongs to the match, so a longer key with the same beginning is passed
        // over. For Exec the value starts at index 5.
        if (text.startsWith(key + u'='))
            return unescape_string_value(text.mid(key.size() + 1));
    }
    return {};
}

QStringList TestAutostart::validated_exec() const
{
    QProcess validator;
    validator.start(QStringLiteral("desktop-file-validate"), {entry_path()});
    // An empty list stands for every failure here. Callers compare with a list that is not empty,
    // so a validator that is missing or takes over ten seconds fails the test.
    if (!validator.waitForFinished(10000))
        return {};
    const QString report = QString::fromUtf8(validator.readAllStandardOutput() + validator.readAllStandardError());
    // The report is searched as well, so a warning fails the check even when the exit code is 0.
    if (validator.exitCode() != 0 || report.contains(QStringLiteral("error:"))
        || report.contains(QStringLiteral("warning:"))) {
        qWarning("desktop-file-validate: %s", qPrintable(report));
        return {};
    }
    // The string escapes must be undone before the quoting. Inside quotes, a folder's single
    // backslash stands in the file as four: entry_value() makes them two, and split_exec() one.
    return split_exec(entry_value(QStringLiteral("Exec")));
}

void TestAutostart::tick_writes_a_valid_entry_untick_removes_it_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << QStringLiteral("/home/ania/korvane");
    // Two spaces in a row must both survive, which they do only inside quotes.
    QTest::newRow("spaces") << QStringLiteral("/home/ania/Moje ustawienia  Korvane");
    QTest::newRow("quotes") << QStringLiteral("/home/ania/\"cudzysłów\" i 'apostrof'");
    // The last backslash comes right before the closing quote and would escape it if it were not
    // escaped itself.
    QTest::newRow("backslash") << QStringLiteral("/home/ania/back\\slash\\");
    QTest::newRow("shell characters") << QStringLiteral("/home/ania/$HOME `id` ;&|<>*?#()~");
    // A launcher would take %f as a field code to fill in, so each percent sign has to be doubled.
    QTest::newRow("percent") << QStringLiteral("/home/ania/100% %f");
    QTest::newRow("Polish letters") << QStringLiteral("/home/żółć/ąę");
}

void TestAutostart::tick_writes_a_valid_entry_untick_removes_it()
{
    QFETCH(QString, folder);
    QVERIFY(!login_start_registered());
    const auto error = register_login_start(folder);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    QVERIFY(login_start_registered());
    const QStringList exec = validated_exec();
    // The folder must come back as exactly one argument, whatever characters it holds.
    QCOMPARE(exec, (QStringList{QCoreApplication::applicationFilePath(), QStringLiteral("--settings-dir"), folder,
                                QStringLiteral("--protect")}));
    QCOMPARE(entry_value(QStringLiteral("Type")), QStringLiteral("Application"));
    // Written through a temporary file: nothing else is left beside it.
    QCOMPARE(QDir(QFileInfo(entry_path()).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(entry_path()).fileName()});

    // The returned optional holds an error text, so an empty one means success.
    QVERIFY(!unregister_login_start());
    QVERIFY(!QFile::exists(entry_path()));
    QVERIFY(!login_start_registered());
    // Nothing to remove is no failure.
    QVERIFY(!unregister_login_start());
}

void TestAutostart::an_installed_program_is_started_by_its_name()
{
    QTemporaryDir bin;
    // The link leads to this test's own executable, so the name korvane found on PATH is the
    // running program.
    QVERIFY(QFile::link(QCoreApplication::applicationFilePath(), bin.filePath(QStringLiteral("korvane"))));
    const QByteArray path = qgetenv("PATH");
    // Put first, so that this link is found before any other korvane on PATH.
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + path);
    const auto error = register_login_start(QStringLiteral("/home/ania"));
    // Restored before the checks, because a failing QVERIFY leaves the function at once and would
    // keep the changed PATH for later tests.
    qputenv("PATH", path);
    QVERIFY(!error);
    QCOMPARE(validated_exec(), (QStringList{QStringLiteral("korvane"), QStringLiteral("--settings-dir"),
                                            QStringLiteral("/home/ania"), QStringLiteral("--protect")}));
}

void TestAutostart::the_checkbox_registers_the_folder_in_use()
{
    set_settings_folder(QStringLiteral("/srv/ustawienia korvane"));
    QCOMPARE(on_login_start_toggled(true), std::nullopt);
    // The first argument, the program itself, is left out here; the tests above cover it.
    QCOMPARE(validated_exec().mid(1), (QStringList{QStringLiteral("--settings-dir"),
                                                   QStringLiteral("/srv/ustawienia korvane"),
                                                   QStringLiteral("--protect")}));
    QCOMPARE(on_login_start_toggled(false), std::nullopt);
    QVERIFY(!QFile::exists(entry_path()));

    // Without a folder: the working directory, absolute.
    set_settings_folder(QString());
    QCOMPARE(on_login_start_toggled(true), std::nullopt);
    QCOMPARE(validated_exec().mid(1),
             (QStringList{QStringLiteral("--settings-dir"), QDir::currentPath(), QStringLiteral("--protect")}));
    // Successful toggles must log nothing.
    QCOMPARE(_log, QStringList());
}

void TestAutostart::failures_are_reported_and_logged_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("message");
    QTest::newRow("tick") << true << QStringLiteral("Nie udało się włączyć startu po zalogowaniu: ");
    QTest::newRow("untick") << false << QStringLiteral("Nie udało się wyłączyć startu po zalogowaniu: ");
}

void TestAutostart::failures_are_reported_and_logged()
{
    QFETCH(bool, enable);
    QFETCH(QString, message);
    if (enable) {
        // A file where the autostart folder belongs: no entry can be made, not even by root.
        QFile blocker(_config_home.filePath(QStringLiteral("autostart")));
        // The file stays on disk after blocker is closed at the end of this block.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        // A folder with something in it where the entry is: it cannot be removed as a file.
        QVERIFY(QDir().mkpath(entry_path() + QStringLiteral("/inside")));
    }
    const auto error = on_login_start_toggled(enable);
    QVERIFY(error);
    // The message ends with a colon and a space, so the length check makes sure that a reason
    // follows it.
    QVERIFY2(error->startsWith(message) && error->size() > message.size(), qPrintable(*error));
    // Exactly one line is logged, with the same text that the caller gets back.
    QCOMPARE(_log, QStringList{QStringLiteral("[ERROR] ") + *error});
}

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
