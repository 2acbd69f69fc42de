#pragma once

// Advertisements for the mocked BlueZ on the benchmark's system bus: each RSSI
// change is the mock's UpdateProperties call, which it passes on as BlueZ
// passes on an advertisement.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QString>
#include <QVariantMap>

#include <deque>

namespace korvane::bench {

// The devices around the target: 10:00:00:00:HH:LL, HHLL the index.
inline QString other_address(int index)
{
    return QStringLiteral("10:00:00:00:%1:%2")
        .arg(index / 256, 2, 16, QLatin1Char('0'))
        .arg(index % 256, 2, 16, QLatin1Char('0'))
        .toUpper();
}

inline QString device_path(const QString& adapter, const QString& address)
{
    return QStringLiteral("/org/bluez/%1/dev_%2").arg(adapter, QString(address).replace(u':', u'_'));
}

// Sends without waiting for each answer. At most `calls_in_flight` wait at the
// mock at once, so a mock that falls behind slows the sender down instead of
// piling the calls up: the bus gives one connection 128 pending replies and
// silently loses what comes beyond them. Every answer that is an error counts.
class MockAdvertisements {
public:
    static constexpr qsizetype calls_in_flight = 100;

    explicit MockAdvertisements(QDBusConnection bus)
        : _bus(std::move(bus))
    {
    }

    // Waits for the oldest answer first while `calls_in_flight` are on their way.
    void send(const QString& path, int rssi)
    {
        while (!may_send())
            _in_flight.front().waitForFinished();
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path,
                                                           QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("UpdateProperties"));
        call << QStringLiteral("org.bluez.Device1")
             << QVariantMap{{QStringLiteral("RSSI"), QVariant::fromValue(qint16(rssi))}};
        _in_flight.push_back(_bus.asyncCall(call));
    }

    // Whether another call may go now, once the answered ones are let go.
    bool may_send()
    {
        while (!_in_flight.empty() && _in_flight.front().isFinished())
            let_go_of_oldest();
        return _in_flight.size() < calls_in_flight;
    }

    // Waits for every call still on its way.
    void finish()
    {
        while (!_in_flight.empty()) {
            _in_flight.front().waitForFinished();
            let_go_of_oldest();
        }
    }

    // Calls the mock answered with an error (or not at all).
    qint64 errors() const { return _errors; }

private:
    void let_go_of_oldest()
    {
        if (_in_flight.front().isError())
            ++_errors;
        _in_flight.pop_front();
    }

    QDBusConnection _bus;
    std::deque<QDBusPendingCall> _in_flight;
    qint64 _errors = 0;
};

} // namespace korvane::bench
