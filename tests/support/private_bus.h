#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

namespace korvane::test {

// A private dbus-daemon for one test process, standing in for the system or the
// session bus, with python-dbusmock templates serving on it. Everything it
// starts is stopped when it is destroyed, and dies with the test process.
class PrivateBus {
public:
    enum class Role { System, Session };

    explicit PrivateBus(Role role);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon and points this process's DBUS_SYSTEM_BUS_ADDRESS or
    // DBUS_SESSION_BUS_ADDRESS at it. Must run before Qt first connects to that bus.
    // Each step returns what failed, or nothing.
    std::optional<QString> start();

    // Starts `python3 -m dbusmock --template NAME` on this bus and waits until it
    // owns `bus_name`. `parameters` is the template's JSON parameter text, if any.
    std::optional<QString> start_template(const QString& name, const QString& bus_name,
                                          const QString& parameters = {});
    // Starts a plain `python3 -m dbusmock BUS_NAME PATH INTERFACE` on this bus, an
    // object without methods (add them through org.freedesktop.DBus.Mock.AddMethod),
    // and waits until it owns `bus_name`.
    std::optional<QString> start_mock(const QString& bus_name, const QString& path, const QString& interface);
    // Stops the template or mock started under `bus_name` (the peer disappears).
    void stop_template(const QString& bus_name);

    QString address() const { return _address; }
    // A connection of the test's own to this bus, for driving the mocks.
    QDBusConnection connection() const;

    // Calls a method and returns the reply; a D-Bus error reply fails with its text.
    std::optional<QString> call(const QString& service, const QString& path, const QString& interface,
                                const QString& method, const QVariantList& arguments,
                                QDBusMessage* reply = nullptr) const;
    // The arguments of each call to `method` that a python-dbusmock object
    // has recorded, oldest first, into `calls`.
    std::optional<QString> mock_calls(const QString& service, const QString& path, const QString& method,
                                      QList<QVariantList>* calls) const;

private:
    std::optional<QString> start_dbusmock(const QStringList& mock_arguments, const QString& bus_name,
                                          const QString& unclaimed_error);

    struct Peer {
        QString bus_name;
        std::unique_ptr<QProcess> process;
    };

    Role _role;
    // Its configuration and its socket.
    QTemporaryDir _folder;
    QString _address;
    QString _connection_name;
    std::unique_ptr<QProcess> _daemon;
    std::vector<Peer> _peers;
};

} // namespace korvane::test
