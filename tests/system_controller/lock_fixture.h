#pragma once

#include "support/private_bus.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

namespace korvane::test {

// Calls lock_system on a thread running a Qt event loop, as the application's
// background loop does, and records the log lines it writes.
class LockCaller {
public:
    LockCaller();
    ~LockCaller();
    LockCaller(const LockCaller&) = delete;
    LockCaller& operator=(const LockCaller&) = delete;

    // Returns when lock_system has returned on the loop thread.
    void lock();
    // The log lines written since the last take.
    QStringList take_lines();

private:
    QThread _thread;
    QObject* _context = nullptr;
    std::mutex _mutex;
    QStringList _lines;
};

// A fake `xdg-screensaver` in a folder put at the front of PATH, recording the
// arguments of every run.
class FakeXdgScreensaver {
public:
    enum class Behaviour { ExitZero, ExitOne, Hang, Missing };

    bool install(QString* error);
    // Rewrites the script; Missing leaves PATH with the fake folder alone, so no
    // xdg-screensaver is found at all.
    bool set_behaviour(Behaviour behaviour, QString* error);
    // Each run's arguments, one line per run, since the last take.
    QStringList take_runs();

private:
    QTemporaryDir _folder;
    QByteArray _path_with_fake;
};

// org.freedesktop.ScreenSaver at `path` on `bus`, with a Lock method running the
// Python `lock_code`, or without Lock at all when it is null (GNOME's proxy exports
// that name for inhibition only).
bool start_freedesktop_screensaver(PrivateBus& bus, const QString& path, const QString& lock_code,
                                   QString* error);

// logind's mock with the session "c1" of the current user; GetSessionByPID (which
// the template lacks) answers "c1" for this process only, and is absent when
// `answers_session_by_pid` is false.
inline const QString logind_session_path = QStringLiteral("/org/freedesktop/login1/session/c1");
bool start_logind(PrivateBus& bus, bool answers_session_by_pid, QString* error);

// How often `method` was called on a dbusmock object, or -1 with `error` set.
int mock_method_calls(const PrivateBus& bus, const QString& service, const QString& path,
                      const QString& method, QString* error);

// Stops a mock and waits until its name has left the bus, so the next peer
// cannot be mistaken for it.
bool stop_mock(PrivateBus& bus, const QString& bus_name, QString* error);

} // namespace korvane::test
