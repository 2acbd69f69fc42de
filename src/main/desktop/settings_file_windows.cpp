/*
 * Looks at what the path names, then reads the file in one bounded call and turns each result into
 * a SettingsFileRead.
 */
#include "main/desktop/settings_file.h"

#include <QFile>
#include <QFileInfo>

namespace korvane {

namespace {

SettingsFileRead failed(const QString& error)
{
    return {SettingsFileRead::Outcome::failed, {}, error};
}

} // namespace

// Nothing in a folder blocks on opening here; only its kind and length matter.
SettingsFileRead read_settings_file(const QString& path, qint64 limit)
{
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    if (!info.isFile())
        return failed(QStringLiteral("to nie jest zwykły plik"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failed(file.errorString());
    // The extra byte tells a file that is too long from one that just fits: with a limit of 10, 10
    // bytes pass and 11 are refused.
    const QByteArray bytes = file.read(limit + 1);
    // An empty array comes back both from an empty file and from a failed read; only error() tells
    // them apart.
    if (file.error() != QFileDevice::NoError)
        return failed(file.errorString());
    if (bytes.size() > limit)
        return failed(QStringLiteral("plik jest dłuższy niż %1 bajtów").arg(limit));
    return {SettingsFileRead::Outcome::read, bytes, {}};
}

} // namespace korvane
