/*
 * Turns argv into a CommandLine value that tells the start-up whether to open the window or to
 * print a text and end. Parsing neither prints nor exits: each outcome, errors included, comes
 * back as an action with its text, and finish_without_window() writes that text.
 * set_application_names() has to run first, because the per-user settings folder and the version
 * text are read back from the names it stores.
 */
#include "main/command_line.h"

#include "main/desktop/qt_translations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

namespace korvane {

namespace {

constexpr int WRONG_COMMAND_LINE_STATUS = 2;

QString help_text(const QCommandLineParser& parser)
{
    // The usage line names the program as Qt finds it (argv[0], or a stand-in
    // before the application object exists): name it as the user types it.
    QString text = parser.helpText();
    // In "Usage: ./korvane [options]" the colon is at 5 and " [" at 16, so the 9 characters from 7
    // on are replaced. The search goes by punctuation because the words may be translated. A first
    // line of another shape, or a text without a line break, stays as it is.
    const qsizetype line_end = text.indexOf(u'\n');
    const qsizetype name_start = text.indexOf(QStringLiteral(": "));
    const qsizetype name_end = text.indexOf(QStringLiteral(" ["), name_start);
    if (name_start >= 0 && name_end > name_start && name_end < line_end)
        text.replace(name_start + 2, name_end - name_start - 2, QStringLiteral("korvane"));
    return text;
}

CommandLine failure(const QString& error, const QCommandLineParser& parser)
{
    CommandLine result;
    result.action = CommandLine::Action::fail;
    result.text = QStringLiteral("korvane: ") + error + QStringLiteral("\n\n") + help_text(parser);
    return result;
}

QString user_settings_folder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

} // namespace

void set_application_names()
{
    QCoreApplication::setApplicationName(QStringLiteral("korvane"));
    // KORVANE_VERSION must expand to a string literal, since QStringLiteral works on literals
    // only.
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
}

QStringList arguments_of(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

CommandLine parse_command_line(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Korvane blokuje komputer, gdy oddalasz się z urządzeniem Bluetooth LE."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Pokazuje tę pomoc."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Pokazuje wersję programu."));
    const QCommandLineOption settings_dir(
        QStringLiteral("settings-dir"),
        QStringLiteral("Folder pliku config.json (domyślnie katalog roboczy)."), QStringLiteral("FOLDER"));
    const QCommandLineOption user_settings(
        QStringLiteral("user-settings"),
        QStringLiteral("Ustawienia w folderze użytkownika (%1).").arg(QDir::toNativeSeparators(user_settings_folder())));
    const QCommandLineOption protect(
        QStringLiteral("protect"),
        QStringLiteral("Po starcie włącza ochronę zapisanymi ustawieniami, jeśli wskazują urządzenie."));
    parser.addOptions({help, version, settings_dir, user_settings, protect});

    // parse() reports a wrong option by returning false, where process() would print and exit by
    // itself. Errors come before everything else, so --help next to an unknown option still fails.
    if (!parser.parse(arguments))
        return failure(parser.errorText(), parser);
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("Nieoczekiwany argument: ") + parser.positionalArguments().first(), parser);

    CommandLine result;
    // Help wins over --version, and both win over the checks of the folder options below: --help
    // with two conflicting folder options shows the help.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::show_help;
        result.text = help_text(parser);
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::show_version;
        result.text = QStringLiteral("korvane %1\n").arg(QCoreApplication::applicationVersion());
        return result;
    }
    if (parser.isSet(settings_dir) && parser.isSet(user_settings))
        return failure(QStringLiteral("--settings-dir i --user-settings wykluczają się."), parser);
    if (parser.isSet(settings_dir)) {
        const QString folder = parser.value(settings_dir);
        // An empty name, as in "--settings-dir=", would otherwise resolve to the working directory
        // without a word.
        if (folder.isEmpty())
            return failure(QStringLiteral("--settings-dir wymaga nazwy folderu."), parser);
        // Made absolute against the working directory of this moment: from /home/u, "../cfg/"
        // gives "/home/cfg". Whether the folder exists is not checked here.
        result.settings_folder = QDir::cleanPath(QDir(folder).absolutePath());
    } else if (parser.isSet(user_settings)) {
        result.settings_folder = user_settings_folder();
    }
    result.protect = parser.isSet(protect);
    return result;
}

CommandLine read_command_line(int argc, char** argv)
{
    // Qt translates its parser's messages only through an application object,
    // and the window's needs a display, which --help and a wrong option must
    // do without: a plain one serves the parse alone. Qt sees only the
    // program's name, as the window's application does.
    int parse_argc = 1;
    // QCoreApplication keeps a reference to parse_argc, so the variable is declared first and
    // outlives it.
    const QCoreApplication parsing(parse_argc, argv);
    install_qt_translations(qt_translations_folder());
    // Uses the full argc, not parse_argc, which would leave only the program's name to parse.
    return parse_command_line(arguments_of(argc, argv));
}

int exit_status(const CommandLine& command_line)
{
    return command_line.action == CommandLine::Action::fail ? WRONG_COMMAND_LINE_STATUS : 0;
}

int finish_without_window(const CommandLine& command_line)
{
    const QByteArray text = command_line.text.toLocal8Bit();
    std::FILE* stream = command_line.action == CommandLine::Action::fail ? stderr : stdout;
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
    std::fflush(stream);
    return exit_status(command_line);
}

} // namespace korvane
