#include "main/desktop/settings_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

constexpr qint64 READ_CHUNK = 64 * 1024;

SettingsFileRead failed(const QString& error)
{
    return {SettingsFileRead::Outcome::failed, {}, error};
}

class Descriptor {
public:
    explicit Descriptor(int value) : _value(value) {}
    ~Descriptor()
    {
        if (_value >= 0)
            ::close(_value);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _value; }

private:
    const int _value;
};

} // namespace

SettingsFileRead read_settings_file(const QString& path, qint64 limit)
{
    // Opening a FIFO to read waits for a writer unless it does not block; a
    // regular file ignores the flag.
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return failed(qt_error_string(errno));
    }
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return failed(qt_error_string(errno));
    if (!S_ISREG(info.st_mode))
        return failed(QStringLiteral("to nie jest zwykły plik"));
    const QString too_long = QStringLiteral("plik jest dłuższy niż %1 bajtów").arg(limit);
    if (info.st_size > limit)
        return failed(too_long);

    // The size may change while it is read, or say nothing (as in /proc): read
    // to the end, one byte past the limit at most.
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(info.st_size));
    char chunk[READ_CHUNK];
    for (;;) {
        const qint64 wanted = std::min<qint64>(READ_CHUNK, limit + 1 - bytes.size());
        const ssize_t count = ::read(file.get(), chunk, static_cast<size_t>(wanted));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failed(qt_error_string(errno));
        if (count == 0)
            break;
        bytes.append(chunk, count);
        if (bytes.size() > limit)
            return failed(too_long);
    }
    return {SettingsFileRead::Outcome::read, bytes, {}};
}

} // namespace korvane
