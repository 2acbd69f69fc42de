// Linux: a freedesktop autostart entry, $XDG_CONFIG_HOME/autostart/<id>.desktop.
#include "main/desktop/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace korvane {

namespace {

QString entry_path()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + QStringLiteral("/autostart/") + QString::fromLatin1(APP_ID) + QStringLiteral(".desktop");
}

// The installed program is found on PATH by its name; one run from elsewhere
// (a build tree) is started by its absolute path.
QString login_program()
{
    const QString running = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("korvane"));
    if (!on_path.isEmpty() && QFileInfo(on_path).canonicalFilePath() == running)
        return QStringLiteral("korvane");
    return QCoreApplication::applicationFilePath();
}

// One argument of an Exec key: in double quotes when it holds a reserved
// character, with ", `, $ and \ escaped inside them; % doubled, as Exec reads
// field codes.
QString exec_argument(QString argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    argument.replace(u'%', QStringLiteral("%%"));
    if (!argument.isEmpty() && std::none_of(argument.cbegin(), argument.cend(),
                                            [](QChar c) { return reserved.contains(c); }))
        return argument;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// A string value of a desktop entry: its backslashes escaped once more.
QString string_value(QString value)
{
    return value.replace(u'\\', QStringLiteral("\\\\"));
}

bool has_control_character(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

bool login_start_registered()
{
    return QFileInfo(entry_path()).isFile();
}

std::optional<QString> register_login_start(const QString& settings_folder)
{
    // A desktop entry's value is one line; no quoting carries a line break.
    if (has_control_character(settings_folder))
        return QStringLiteral("the folder name holds a control character");
    QStringList exec;
    for (const QString& argument : QStringList{login_program()} + login_arguments(settings_folder))
        exec << exec_argument(argument);
    const QString entry = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Korvane\n"
        "Comment=Proximity lock: protection on at login\n"
        "Comment[pl]=Blokada zbliżeniowa: ochrona po zalogowaniu\n"
        "Exec=%1\n"
        "Icon=%2\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n")
                              .arg(string_value(exec.join(u' ')), QString::fromLatin1(APP_ID));
    return autostart_detail::write_file_atomically(entry_path(), entry.toUtf8());
}

std::optional<QString> unregister_login_start()
{
    return autostart_detail::remove_file(entry_path());
}

} // namespace korvane
