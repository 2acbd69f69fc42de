#include "system_controller/screen_lock.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // mingw's C++ library defines it already
#define NOMINMAX
#endif
#include <windows.h>

namespace korvane::screen_lock {

namespace {

// The system's own text for a Win32 error code.
QString system_error_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    QString text;
    if (length != 0 && buffer != nullptr)
        text = QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed();
    LocalFree(buffer);
    if (text.isEmpty())
        text = QStringLiteral("system error %1").arg(code);
    return text;
}

} // namespace

Outcome request(const StopSignal&)
{
    // Zero means the lock was not even started (for example, no interactive desktop).
    if (LockWorkStation())
        return {};
    return {system_error_text(GetLastError()), {}};
}

QString success_line()
{
    return QStringLiteral("[System] Wykonano blokadę ekranu (Windows).");
}

QString failure_line(const QString& error)
{
    return QStringLiteral("[ERROR] Błąd podczas blokowania Windows: ") + error;
}

} // namespace korvane::screen_lock
