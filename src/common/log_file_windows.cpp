#include "common/log_file.h"

#include <cstdio>

#include <share.h>
#include <windows.h>

namespace korvane::log_file {

namespace {

const wchar_t* wide(const QString& path)
{
    return reinterpret_cast<const wchar_t*>(path.utf16());
}

} // namespace

// The per-user folders under the profile are the user's alone already.
std::optional<Opened> open_private(const QString& path, QString& error)
{
    const DWORD attributes = GetFileAttributesW(wide(path));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = QStringLiteral("to nie jest zwykły plik");
        return std::nullopt;
    }
    // Others may read the file while it is written (the user's editor), not write it.
    std::FILE* stream = _wfsopen(wide(path), L"ab", _SH_DENYWR);
    if (!stream) {
        error = qt_error_string(static_cast<int>(GetLastError()));
        return std::nullopt;
    }
    _fseeki64(stream, 0, SEEK_END);
    const qint64 size = _ftelli64(stream);
    return Opened{stream, size > 0 ? size : 0};
}

std::optional<QString> replace(const QString& from, const QString& to)
{
    if (!MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING))
        return qt_error_string(static_cast<int>(GetLastError()));
    return std::nullopt;
}

} // namespace korvane::log_file
