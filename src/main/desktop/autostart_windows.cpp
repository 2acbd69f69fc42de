// Windows: a value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#include "main/desktop/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace korvane {

namespace {

// In NativeFormat QSettings takes this path as a registry key, not as a file name.
const QString RUN_KEY = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString VALUE_NAME = QStringLiteral("Korvane");

// One argument as CommandLineToArgvW reads it back: in quotes, with the
// backslashes before a quote, and a quote itself, escaped.
QString quoted_argument(const QString& argument)
{
    // Quoted even without spaces, so an empty argument still counts as one.
    QString quoted = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            // Held back, since how many to write depends on the character that follows the run.
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote: one backslash
        // and a quote become three and a quote. Before other characters the run is written
        // unchanged.
        if (c == u'"')
            quoted += QString(2 * backslashes + 1, u'\\');
        else
            quoted += QString(backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(2 * backslashes, u'\\');
    return quoted + u'"';
}

std::optional<QString> status_error(const QSettings& run_key)
{
    // Tells of a failed write only after sync(), as setValue() and remove() alone may leave the
    // change pending.
    if (run_key.status() == QSettings::NoError)
        return std::nullopt;
    return QStringLiteral("the registry key %1 cannot be written").arg(RUN_KEY);
}

} // namespace

bool login_start_registered()
{
    // A value left for another settings folder counts too.
    return QSettings(RUN_KEY, QSettings::NativeFormat).contains(VALUE_NAME);
}

std::optional<QString> register_login_start(const QString& settings_folder)
{
    QStringList command;
    // The program comes first, then its arguments, joined below by single spaces into one command
    // line.
    for (const QString& argument :
         QStringList{QDir::toNativeSeparators(QCoreApplication::applicationFilePath())}
             + login_arguments(QDir::toNativeSeparators(settings_folder)))
        command << quoted_argument(argument);
    QSettings run_key(RUN_KEY, QSettings::NativeFormat);
    run_key.setValue(VALUE_NAME, command.join(u' '));
    run_key.sync();
    return status_error(run_key);
}

std::optional<QString> unregister_login_start()
{
    QSettings run_key(RUN_KEY, QSettings::NativeFormat);
    run_key.remove(VALUE_NAME);
    run_key.sync();
    return status_error(run_key);
}

} // namespace korvane
