// macOS: a LaunchAgent, ~/Library/LaunchAgents/<id>.plist, run at load.
#include "main/desktop/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvane {

namespace {

// The path is worked out from the home folder at each call, so registering, checking and removing
// all meet at the same file.
QString agent_path()
{
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/") + QString::fromLatin1(APP_ID)
           + QStringLiteral(".plist");
}

} // namespace

bool login_start_registered()
{
    // Only the file's presence counts; its contents are not compared with the current program or
    // folder.
    return QFileInfo(agent_path()).isFile();
}

std::optional<QString> register_login_start(const QString& settings_folder)
{
    // launchd's PATH does not hold the program: its absolute path it is.
    QString program_arguments;
    // Each argument is its own string element, so spaces need no quoting, but XML's special
    // characters do: a folder A&B is written as A&amp;B.
    for (const QString& argument : QStringList{QCoreApplication::applicationFilePath()}
                                       + login_arguments(settings_folder))
        program_arguments += QStringLiteral("    <string>%1</string>\n").arg(argument.toHtmlEscaped());
    // Both places are filled by one arg() call, so a %1 or %2 within a folder name stays as it is.
    const QString plist = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>%1</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "%2"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n")
                              .arg(QString::fromLatin1(APP_ID), program_arguments);
    // Only the file is written and launchd is not told, so the entry takes effect at a later
    // login.
    return autostart_detail::write_file_atomically(agent_path(), plist.toUtf8());
}

std::optional<QString> unregister_login_start()
{
    return autostart_detail::remove_file(agent_path());
}

} // namespace korvane
