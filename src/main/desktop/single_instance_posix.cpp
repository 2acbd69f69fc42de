#include "main/desktop/single_instance.h"

#include "common/log.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

QString other_user(uid_t owner)
{
    return QStringLiteral("należy do innego użytkownika (uid %1)").arg(owner);
}

} // namespace

QString instance_user_id()
{
    return QString::number(::getuid());
}

// A socket file beside the lock, in the user's own folder.
QString instance_server_name(const QString& folder)
{
    return folder + QStringLiteral("/korvane-") + instance_user_id() + QStringLiteral(".socket");
}

QString instance_folder()
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty()) {
        const auto refusal = folder_refusal(runtime);
        if (!refusal)
            return runtime;
        log_line(QStringLiteral("[Core] XDG_RUNTIME_DIR odrzucony: ") + *refusal);
    }
    // The temporary folder itself is shared: a folder of the user's own in it.
    // One there already is what claim() checks, as it checks any.
    const QString own = QDir::tempPath() + QStringLiteral("/korvane-") + instance_user_id();
    ::mkdir(QFile::encodeName(own).constData(), S_IRWXU);
    return own;
}

std::optional<QString> folder_refusal(const QString& folder)
{
    struct stat status {};
    // A link is not followed: whoever made it chooses where it leads.
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return QStringLiteral("folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 nie jest folderem").arg(folder);
    if (status.st_uid != ::geteuid())
        return QStringLiteral("folder %1 ").arg(folder) + other_user(status.st_uid);
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QStringLiteral("folder %1 jest dostępny dla innych użytkowników (prawa %2)")
            .arg(folder, QString::number(status.st_mode & 07777, 8).rightJustified(4, u'0'));
    return std::nullopt;
}

std::optional<QString> file_refusal(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || status.st_uid == ::geteuid())
        return std::nullopt;
    return path + u' ' + other_user(status.st_uid);
}

} // namespace korvane
