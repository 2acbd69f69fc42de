#include "common/log.h"

#include "common/log_file.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

namespace korvane {

namespace {

std::mutex log_mutex;
LogSink log_sink;

// The file beside standard output, and how much it holds.
struct OpenLogFile {
    QString path;
    std::FILE* stream = nullptr;
    qint64 size = 0;
    qint64 limit = LOG_FILE_LIMIT;
};
// Guarded by log_mutex, as the sink.
std::optional<OpenLogFile> open_file;

// `bytes`: the line in UTF-8 with its line end.
void write_out(const QString& line, const QByteArray& bytes)
{
    if (log_sink) {
        log_sink(line);
        return;
    }
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void close_locked()
{
    if (open_file) {
        std::fclose(open_file->stream);
        open_file.reset();
    }
}

// The log stays whole on standard output; the file is a convenience. The
// path is a copy: it may be the open file's own, which goes first.
void give_up_file(const QString path, const QString& error)
{
    close_locked();
    const QString line = escape_control_characters(
        QStringLiteral("[ERROR] Nie można zapisywać dziennika w pliku %1: %2").arg(QDir::toNativeSeparators(path), error));
    write_out(line, line.toUtf8() + '\n');
}

// Each missing folder on the way is made private: the log names the user's devices.
std::optional<QString> make_private_folders(const QString& folder)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(folder); !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        missing.prepend(at);
        if (QFileInfo(at).path() == at)
            break;
    }
    constexpr auto owner_only = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    for (const QString& at : missing) {
        if (!QDir().mkdir(at, owner_only) && !QFileInfo(at).isDir())
            return QStringLiteral("nie można utworzyć folderu %1").arg(QDir::toNativeSeparators(at));
    }
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("%1 nie jest folderem").arg(QDir::toNativeSeparators(folder));
    return std::nullopt;
}

// Under log_mutex.
bool open_file_locked(const QString& path, qint64 limit)
{
    if (const auto error = make_private_folders(QFileInfo(path).path())) {
        give_up_file(path, *error);
        return false;
    }
    QString error;
    const auto opened = log_file::open_private(path, error);
    if (!opened) {
        give_up_file(path, error);
        return false;
    }
    open_file = OpenLogFile{path, opened->stream, opened->size, limit};
    return true;
}

// Under log_mutex. The full file moves aside first, so a line is never split
// between the two.
void write_file_locked(const QByteArray& bytes)
{
    if (open_file->size > 0 && open_file->size + bytes.size() > open_file->limit) {
        const OpenLogFile full = *open_file;
        close_locked();
        if (const auto error = log_file::replace(full.path, full.path + QStringLiteral(".1"))) {
            give_up_file(full.path, *error);
            return;
        }
        if (!open_file_locked(full.path, full.limit))
            return;
    }
    // Flushed at once: the user may open the file any time, and a crash must not take the last lines.
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), open_file->stream)
                             == static_cast<size_t>(bytes.size())
                         && std::fflush(open_file->stream) == 0;
    if (!written) {
        const int failure = errno;
        give_up_file(open_file->path, qt_error_string(failure));
        return;
    }
    open_file->size += bytes.size();
}

} // namespace

void log_line(const QString& raw_line)
{
    // Device names and error texts come from outside; a line break in one must
    // not forge a log line of its own.
    const QString line = escape_control_characters(raw_line);
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(log_mutex);
    write_out(line, bytes);
    if (open_file)
        write_file_locked(bytes);
}

void set_log_sink(LogSink sink)
{
    std::lock_guard lock(log_mutex);
    log_sink = std::move(sink);
}

QString user_log_file()
{
    return log_file::user_state_folder() + QStringLiteral("/korvane.log");
}

bool open_log_file(const QString& path, qint64 limit)
{
    std::lock_guard lock(log_mutex);
    close_locked();
    return open_file_locked(path, limit);
}

void close_log_file()
{
    std::lock_guard lock(log_mutex);
    close_locked();
}

QString log_file_path()
{
    std::lock_guard lock(log_mutex);
    return open_file ? open_file->path : QString();
}

} // namespace korvane
