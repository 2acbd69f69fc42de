/*
 * Opens the log through a raw descriptor, so that file type and permissions are checked on the
 * very file that was opened, then wraps it in a stream for appending; a rename moves a log aside.
 */
#include "common/log_file.h"

#include <QFile>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::log_file {

namespace {

constexpr mode_t PRIVATE_FILE = S_IRUSR | S_IWUSR;

} // namespace

std::optional<Opened> open_private(const QString& path, QString& error)
{
    // Opening a FIFO to write waits for a reader unless it does not block.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, PRIVATE_FILE);
    if (descriptor < 0) {
        error = qt_error_string(errno);
        return std::nullopt;
    }
    struct stat info;
    const bool described = ::fstat(descriptor, &info) == 0;
    if (!described || !S_ISREG(info.st_mode)) {
        // The error text is taken before close, which may change errno.
        error = described ? QStringLiteral("to nie jest zwykły plik") : qt_error_string(errno);
        ::close(descriptor);
        return std::nullopt;
    }
    // The mode given to open counts only for a file it creates; an existing one with 0644 is
    // brought to 0600 here.
    if ((info.st_mode & 07777) != PRIVATE_FILE)
        ::fchmod(descriptor, PRIVATE_FILE);
    ::fcntl(descriptor, F_SETFL, O_APPEND);
    // On success the stream owns the descriptor, and fclose closes both.
    std::FILE* stream = ::fdopen(descriptor, "a");
    if (!stream) {
        error = qt_error_string(errno);
        ::close(descriptor);
        return std::nullopt;
    }
    return Opened{stream, static_cast<qint64>(info.st_size)};
}

std::optional<QString> replace(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return qt_error_string(errno);
    return std::nullopt;
}

} // namespace korvane::log_file
