/*
 * Checks what the command line leads to: an action, an exit status, a settings folder, the protect
 * flag and a text to print. The parser is first called directly with a table of arguments, then
 * the built program is started and its exit code and two output streams are read. Both parts
 * expect Polish texts; for the direct calls initTestCase installs Qt's translations, and it also
 * points XDG_CONFIG_HOME to a temporary folder, so that no real settings folder comes into play.
 */
#include "main/command_line.h"
#include "main/desktop/qt_translations.h"

#include <QtTest>

using namespace korvane;
using Action = CommandLine::Action;

// The options as a table, with Qt's translations as the program installs them,
// then the real program without a display.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parsing_data();
    void parsing();
    void the_program_answers_without_a_display_data();
    void the_program_answers_without_a_display();

private:
    // A member, because the folder is deleted with this object and has to outlast all the rows.
    QTemporaryDir _config_home;
};

void TestCommandLine::initTestCase()
{
    QVERIFY(_config_home.isValid());
    // The per-user folder follows XDG_CONFIG_HOME, read at each look-up.
    qputenv("XDG_CONFIG_HOME", _config_home.path().toLocal8Bit());
    set_application_names();
    // Without the translations the rows with Qt's own texts would fail one by one; this stops the
    // run at once with the reason.
    QVERIFY2(install_qt_translations(qt_translations_folder()) > 0, "Qt's Polish translations are not installed");
}

void TestCommandLine::parsing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");
    // 0 for running, help and version, 2 for every refused command line.
    QTest::addColumn<int>("status");
    // "<cwd>" and "<config>" stand for the working directory and XDG_CONFIG_HOME.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("protect");
    // A part of the expected text, not the whole of it, so one command line can have several rows
    // that each check another part.
    QTest::addColumn<QString>("text");

    const QString usage = QStringLiteral("Sposób użycia: korvane [opcje]\n");
    QTest::newRow("none") << QStringList{} << Action::run << 0 << QString() << false << QString();
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << Action::show_help << 0 << QString() << false
                          << usage;
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << Action::show_help << 0 << QString() << false
                        << "--settings-dir <FOLDER>  Folder pliku config.json";
    QTest::newRow("help wins over the rest")
        << QStringList{QStringLiteral("--protect"), QStringLiteral("--help")} << Action::show_help << 0 << QString()
        << false << "--user-settings";
    // The line breaks belong to the check: the heading must stand on a line of its own, after a
    // blank one.
    QTest::newRow("options heading") << QStringList{QStringLiteral("--help")} << Action::show_help << 0 << QString()
                                     << false << "\n\nOpcje:\n  -h, --help ";
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << Action::show_version << 0 << QString()
                             << false << "korvane " KORVANE_VERSION "\n";
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << Action::fail << 2 << QString() << false
                                    << "korvane: Nieznana opcja \"bogus\".";
    QTest::newRow("usage after the error") << QStringList{QStringLiteral("--bogus")} << Action::fail << 2 << QString()
                                           << false << usage;
    // A single dash introduces a bundle of one-letter options, so "-platform" is read as eight of
    // them, all unknown. This error is reported ahead of the stray argument "offscreen".
    QTest::newRow("Qt's own option")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")} << Action::fail << 2 << QString()
        << false << "korvane: Nieznane opcje: p, l, a, t, f, o, r, m.";
    QTest::newRow("argument") << QStringList{QStringLiteral("extra")} << Action::fail << 2 << QString() << false
                              << "Nieoczekiwany argument: extra";
    QTest::newRow("settings-dir")
        << QStringList{QStringLiteral("--settings-dir"), QStringLiteral("/srv/korvane ustawienia")} << Action::run << 0
        << "/srv/korvane ustawienia" << false << QString();
    // The path is normalised: "a/.." cancels out and the slash at the end goes.
    QTest::newRow("settings-dir=") << QStringList{QStringLiteral("--settings-dir=/srv/a/../b/")} << Action::run << 0
                                   << "/srv/b" << false << QString();
    // A relative folder is made absolute from the working directory, so it no longer depends on
    // where the process is later.
    QTest::newRow("relative settings-dir")
        << QStringList{QStringLiteral("--settings-dir"), QStringLiteral("sub/dir")} << Action::run << 0
        << "<cwd>/sub/dir" << false << QString();
    // The word after the option is its value even when it begins with a dash.
    QTest::newRow("a folder named like an option")
        << QStringList{QStringLiteral("--settings-dir"), QStringLiteral("-reverse")} << Action::run << 0
        << "<cwd>/-reverse" << false << QString();
    QTest::newRow("settings-dir without a value")
        << QStringList{QStringLiteral("--settings-dir")} << Action::fail << 2 << QString() << false
        << "korvane: Brak wartości po \"--settings-dir\".\n\nSposób użycia: korvane [opcje]\n";
    // An empty name is an error of its own and is not taken for the working directory.
    QTest::newRow("empty settings-dir")
        << QStringList{QStringLiteral("--settings-dir"), QStringLiteral("")} << Action::fail << 2 << QString()
        << false << "wymaga nazwy folderu";
    QTest::newRow("user-settings") << QStringList{QStringLiteral("--user-settings")} << Action::run << 0
                                   << "<config>/korvane" << false << QString();
    QTest::newRow("both folders")
        << QStringList{QStringLiteral("--user-settings"), QStringLiteral("--settings-dir"), QStringLiteral("/x")}
        << Action::fail << 2 << QString() << false << "wykluczają się";
    QTest::newRow("protect") << QStringList{QStringLiteral("--protect")} << Action::run << 0 << QString() << true
                             << QString();
    // Spaces and quotes arrive inside one list element and must come out unchanged, as no shell
    // takes part.
    QTest::newRow("login start")
        << QStringList{QStringLiteral("--settings-dir"), QStringLiteral("/home/a \"b\""), QStringLiteral("--protect")}
        << Action::run << 0 << "/home/a \"b\"" << true << QString();
}

void TestCommandLine::parsing()
{
    QFETCH(QStringList, arguments);
    QFETCH(Action, action);
    QFETCH(int, status);
    QFETCH(QString, folder);
    QFETCH(bool, protect);
    QFETCH(QString, text);
    // The real paths are known only at run time; a folder without these markers stays as it is.
    folder.replace(QStringLiteral("<cwd>"), QDir::currentPath());
    folder.replace(QStringLiteral("<config>"), _config_home.path());

    // The parser expects the program's name as the first element and skips it, as in a real
    // argument list.
    const CommandLine parsed = parse_command_line(QStringList{QStringLiteral("korvane")} + arguments);
    QCOMPARE(parsed.action, action);
    QCOMPARE(exit_status(parsed), status);
    QCOMPARE(parsed.settings_folder, folder);
    QCOMPARE(parsed.protect, protect);
    QVERIFY2(parsed.text.contains(text), qPrintable(parsed.text));
    // Any text contains an empty one, so the check above proves nothing for these rows; a normal
    // start must have nothing to print.
    if (action == Action::run)
        QCOMPARE(parsed.text, QString());
}

void TestCommandLine::the_program_answers_without_a_display_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("error");

    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << "korvane " KORVANE_VERSION "\n"
                             << QString();
    // Qt's own texts come translated before the parse.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << "Sposób użycia: korvane [opcje]\n"
                          << QString();
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 2 << QString()
                                    << "korvane: Nieznana opcja \"bogus\".\n\nSposób użycia: korvane [opcje]\n";
}

void TestCommandLine::the_program_answers_without_a_display()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, error);

    QProcess program;
    // A copy of the test's own environment, so the started program also sees the temporary
    // XDG_CONFIG_HOME.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, since a value such as "offscreen" would let a GUI application
    // start without a display and hide the very failure looked for.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KORVANE_BINARY), arguments);
    // Also false when the program could not be started, or still runs after 10 s.
    QVERIFY(program.waitForFinished(10000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    const QString printed = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    // Every text starts with an empty one, so a stream that should stay silent is compared as a
    // whole. This also catches an error printed to the wrong stream.
    if (out.isEmpty())
        QCOMPARE(printed, QString());
    else
        QVERIFY2(printed.startsWith(out), qPrintable(printed));
    if (error.isEmpty())
        QCOMPARE(errors, QString());
    else
        QVERIFY2(errors.startsWith(error), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
