/*
 * Holds what the platforms' login starts share: the arguments the program gets, and writing and
 * removing an entry file with any failure given back as text.
 */
#include "main/desktop/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace korvane {

QStringList login_arguments(const QString& settings_folder)
{
    return {QStringLiteral("--settings-dir"), settings_folder, QStringLiteral("--protect")};
}

namespace autostart_detail {

std::optional<QString> write_file_atomically(const QString& path, const QByteArray& bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(folder));
    QSaveFile file(path);
    // Unbuffered, so a short write shows at the write itself.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    // Until commit() the old file is untouched; returning earlier drops the temporary file with
    // the QSaveFile.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return std::nullopt;
}

std::optional<QString> remove_file(const QString& path)
{
    QFile file(path);
    // exists() follows links, so a link to a vanished target counts as missing; the second test
    // still gets it removed.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return std::nullopt;
    if (!file.remove())
        return file.errorString();
    return std::nullopt;
}

} // namespace autostart_detail

} // namespace korvane
