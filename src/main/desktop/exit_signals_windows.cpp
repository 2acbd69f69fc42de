#include "main/desktop/exit_signals.h"

#include "common/log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

#include <windows.h>

namespace korvane {

namespace {

// Windows ends the process as soon as the handler returns from a close event;
// the handler waits this long for the exit to finish first (Windows allows 5 s).
constexpr DWORD CLOSE_GRACE_MS = 4500;

std::function<void(const QString& name)> exit_requested;

const wchar_t* event_name(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: return L"Ctrl-C";
    case CTRL_BREAK_EVENT: return L"Ctrl-Break";
    case CTRL_CLOSE_EVENT: return L"zamknięcie konsoli";
    default: return nullptr;
    }
}

// Runs on a thread the system starts for the event: the exit is handed to the
// GUI thread's event loop.
BOOL WINAPI on_console_event(DWORD event)
{
    const wchar_t* name = event_name(event);
    if (!name)
        return FALSE;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [name = QString::fromWCharArray(name)] { exit_requested(name); },
        Qt::QueuedConnection);
    // The process ends when main returns, which ends this wait too.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(CLOSE_GRACE_MS);
    return TRUE;
}

} // namespace

bool watch_exit_signals(std::function<void(const QString& name)> on_exit_requested)
{
    if (exit_requested)
        return true;
    exit_requested = std::move(on_exit_requested);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        log_line(QStringLiteral("[Core] Nie można obsłużyć zamknięcia konsoli: błąd %1").arg(GetLastError()));
        return false;
    }
    return true;
}

} // namespace korvane
