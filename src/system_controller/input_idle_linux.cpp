#include "system_controller/input_idle.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcessEnvironment>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

namespace korvane {

namespace {

constexpr int DBUS_TIMEOUT_MS = 250;

// The X server's own count, through the screen-saver extension. One display
// connection of its own for the process, opened on first use.
std::optional<double> x11_idle_seconds()
{
    static std::mutex mutex;
    static Display* display = nullptr;
    static bool opened = false;
    std::lock_guard lock(mutex);
    if (!opened) {
        opened = true;
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return std::nullopt;
        display = XOpenDisplay(nullptr);
        int event_base = 0;
        int error_base = 0;
        if (display && !XScreenSaverQueryExtension(display, &event_base, &error_base)) {
            XCloseDisplay(display);
            display = nullptr;
        }
    }
    if (!display)
        return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info)
        return std::nullopt;
    const Status queried = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
    const double seconds = double(info->idle) / 1000.0;
    XFree(info);
    if (!queried)
        return std::nullopt;
    return seconds;
}

template <typename Milliseconds>
std::optional<double> dbus_idle_seconds(const QString& service, const QString& path, const QString& interface,
                                        const QString& method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    const QDBusReply<Milliseconds> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, DBUS_TIMEOUT_MS);
    if (!reply.isValid())
        return std::nullopt;
    return double(reply.value()) / 1000.0;
}

std::optional<double> mutter_idle_seconds()
{
    return dbus_idle_seconds<qulonglong>(QStringLiteral("org.gnome.Mutter.IdleMonitor"),
                                         QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
                                         QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
}

// KDE's screen locker answers in milliseconds; other servers of this
// interface have answered in seconds, a count that would read a thousand
// times too short and keep the screen unlocked: only KDE's is asked.
std::optional<double> kde_idle_seconds()
{
    if (!qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QStringLiteral("KDE"), Qt::CaseInsensitive))
        return std::nullopt;
    return dbus_idle_seconds<uint>(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/ScreenSaver"),
                                   QStringLiteral("org.freedesktop.ScreenSaver"),
                                   QStringLiteral("GetSessionIdleTime"));
}

} // namespace

std::optional<double> input_idle_seconds()
{
    // Under Wayland the X server (XWayland) sees only its own clients' input,
    // so the compositor is asked first there.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (const auto idle = mutter_idle_seconds())
            return idle;
        if (const auto idle = kde_idle_seconds())
            return idle;
        return std::nullopt;
    }
    if (const auto idle = x11_idle_seconds())
        return idle;
    if (const auto idle = mutter_idle_seconds())
        return idle;
    return kde_idle_seconds();
}

QString input_idle_unavailable_reason()
{
    if (input_idle_seconds())
        return {};
    return QStringLiteral("Ten pulpit nie podaje czasu od ostatniego użycia klawiatury i myszy (X11 bez rozszerzenia "
                          "MIT-SCREEN-SAVER, brak GNOME Mutter i KDE).");
}

} // namespace korvane
