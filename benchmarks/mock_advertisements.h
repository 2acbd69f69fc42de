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
// piling the calls up.
class MockAdvertisements {
public:
    static constexpr qsizetype calls_in_flight = 256;

    explicit MockAdvertisements(QDBusConnection bus)
        : _bus(std::move(bus))
    {
    }

    void send(const QString& path, int rssi)
    {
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
            _in_flight.pop_front();
        return _in_flight.size() < calls_in_flight;
    }

    // Waits for every call still on its way.
    void finish()
    {
        for (auto& call : _in_flight)
            call.waitForFinished();
        _in_flight.clear();
    }

private:
    QDBusConnection _bus;
    std::deque<QDBusPendingCall> _in_flight;
};

} // namespace korvane::bench
