#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

// What reading the settings file gave.
struct SettingsFileRead {
    enum class Outcome { read, missing, failed };
    Outcome outcome = Outcome::missing;
    QByteArray bytes; // when read
    QString error;    // when failed
};

// The whole content of the regular file at `path`. Anything else there (a
// FIFO, a device, a folder) fails without blocking and without being read, and
// so does a file longer than `limit` bytes, of which at most `limit` + 1 bytes
// are read. A path that names nothing is missing.
SettingsFileRead read_settings_file(const QString& path, qint64 limit);

} // namespace korvane
