#pragma once

#include "support/private_bus.h"

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <mutex>
#include <optional>

namespace korvane::test {

// Calls lock_system on a thread running a Qt event loop, as the application's
// background loop does, and records the log lines it writes.
class LockCaller {
public:
    LockCaller();
    ~LockCaller();
    LockCaller(const LockCaller&) = delete;
    LockCaller& operator=(const LockCaller&) = delete;

    // Returns what lock_system returned on the loop thread.
    std::optional<QString> lock();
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
    // LocksSession exits 0 after setting LockedHint of logind_session_path on
    // the system bus, as a locker that reports itself to logind does.
    enum class Behaviour { ExitZero, ExitOne, Hang, Missing, LocksSession };

    std::optional<QString> install();
    // Rewrites the script; Missing leaves PATH with the fake folder alone, so no
    // xdg-screensaver is found at all.
    std::optional<QString> set_behaviour(Behaviour behaviour);
    // Each run's arguments, one line per run, since the last take.
    QStringList take_runs();

private:
    QTemporaryDir _folder;
    QByteArray _path_with_fake;
};

// A desktop's screensaver service; its interface carries the service's name.
struct ScreensaverName {
    QString service;
    QString path;
    QString lock_signature;
};
inline const ScreensaverName freedesktop_screensaver{QStringLiteral("org.freedesktop.ScreenSaver"),
                                                     QStringLiteral("/org/freedesktop/ScreenSaver"), {}};
inline const ScreensaverName kde_screensaver{QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("/ScreenSaver"), {}};
inline const ScreensaverName gnome_screensaver{QStringLiteral("org.gnome.ScreenSaver"),
                                               QStringLiteral("/org/gnome/ScreenSaver"), {}};
inline const ScreensaverName cinnamon_screensaver{QStringLiteral("org.cinnamon.ScreenSaver"),
                                                  QStringLiteral("/org/cinnamon/ScreenSaver"), QStringLiteral("s")};
inline const ScreensaverName mate_screensaver{QStringLiteral("org.mate.ScreenSaver"),
                                              QStringLiteral("/org/mate/ScreenSaver"), {}};
inline const ScreensaverName xfce_screensaver{QStringLiteral("org.xfce.ScreenSaver"),
                                              QStringLiteral("/org/xfce/ScreenSaver"), {}};

// A confirmation's settle where the lockers stay locked once they confirm: the
// program's 1 s would only lengthen every lock of the suite.
inline constexpr std::chrono::milliseconds short_settle{100};
// ConfirmsThenLeaves's locker ends this long after Lock; a settle that outlasts
// it by enough for a loaded machine sees it gone.
inline constexpr std::chrono::milliseconds leaves_after_lock{300};
inline constexpr std::chrono::milliseconds settle_past_leaving{700};

// How a mocked screensaver takes Lock.
enum class LockAnswer {
    Confirms,     // accepts, and GetActive is true from then on
    ConfirmsLate, // accepts, and GetActive turns true 0.3 s later, as after a fade
    NeverActive,  // accepts, and GetActive stays false
    Refuses,      // fails with "Locking is disabled"
    Hangs,        // answers after 10 s
    WithoutLock,  // no Lock and no GetActive (GNOME's freedesktop name serves inhibition only)
    // accepts, GetActive turns true, and leaves_after_lock later the locker
    // ends (a crash after confirming, as gnome-screensaver's on Xvfb)
    ConfirmsThenLeaves,
};

// A dbusmock screensaver of `name` on `bus`.
std::optional<QString> start_screensaver(PrivateBus& bus, const ScreensaverName& name, LockAnswer answer);

// A screensaver whose Lock takes its time without holding up its other calls,
// as a desktop busy with its lock screen: it answers Lock `answer_after` later
// (never when empty) and is active from then on. Its LockCalls method counts
// the Lock calls so far. Stopped when destroyed.
class SlowScreensaver {
public:
    SlowScreensaver() = default;
    ~SlowScreensaver();
    SlowScreensaver(const SlowScreensaver&) = delete;
    SlowScreensaver& operator=(const SlowScreensaver&) = delete;

    // Returns once it owns the name of `name`.
    std::optional<QString> start(PrivateBus& bus, const ScreensaverName& name,
                                 std::optional<std::chrono::milliseconds> answer_after);
    // How often Lock was called, or -1 with `error` set.
    int lock_calls(const PrivateBus& bus, QString* error) const;
    // Ends it and waits until its name has left the bus.
    std::optional<QString> stop(PrivateBus& bus);

private:
    QProcess _process;
    ScreensaverName _name;
};

// logind's mock with the session "c1" of the current user; GetSessionByPID (which
// the template lacks) answers "c1" for this process only, and is absent when
// `answers_session_by_pid` is false.
inline const QString logind_session_path = QStringLiteral("/org/freedesktop/login1/session/c1");
std::optional<QString> start_logind(PrivateBus& bus, bool answers_session_by_pid);

// A locker that listens for logind's Lock signal of logind_session_path and
// then sets the session's LockedHint, as GNOME's and KDE's do. Stopped when destroyed.
class LockedHintSetter {
public:
    LockedHintSetter() = default;
    ~LockedHintSetter();
    LockedHintSetter(const LockedHintSetter&) = delete;
    LockedHintSetter& operator=(const LockedHintSetter&) = delete;

    // Returns once it listens.
    std::optional<QString> start(const PrivateBus& system_bus);
    void stop();

private:
    QProcess _process;
};

// How often `method` was called on a dbusmock object, or -1 with `error` set.
int mock_method_calls(const PrivateBus& bus, const QString& service, const QString& path,
                      const QString& method, QString* error);

// Stops a mock and waits until its name has left the bus, so the next peer
// cannot be mistaken for it.
std::optional<QString> stop_mock(PrivateBus& bus, const QString& bus_name);

} // namespace korvane::test
