#include "ble_scanner/ble_scan.h"

#include "ble_scanner/ble_session.h"

#include <QObject>
#include <QTimer>

#include <utility>

namespace korvane {

BleScan::BleScan(ReportHandler on_report, LostHandler on_lost)
    : _on_report(std::move(on_report))
    , _on_lost(std::move(on_lost))
{
}

BleScan::~BleScan()
{
    if (!_subscribed)
        return;
    if (auto* session = BleSession::existing())
        session->unsubscribe(this);
}

void BleScan::start(AsyncDone done)
{
    BleSession::instance()->subscribe(this, std::move(done));
}

void BleScan::stop(AsyncDone done)
{
    if (_subscribed) {
        if (auto* session = BleSession::existing())
            session->unsubscribe(this);
    }
    if (done)
        done(std::nullopt);
}

bool BleScan::is_subscribed() const
{
    return _subscribed;
}

namespace {

// One timed discovery. A child of the session, so that a discovery still
// listening when the loop thread ends goes with the session.
class TimedDiscovery : public QObject {
public:
    TimedDiscovery(std::chrono::milliseconds duration, DiscoveryDone done)
        : QObject(BleSession::instance())
        , _scan([this](const BleReport& report) { _seen.append(report); },
                [this](const QString& error) { finish(error); })
        , _window(this)
        , _done(std::move(done))
    {
        // The window lasts its full length: a coarse timer may end it 5 % early.
        _window.setTimerType(Qt::PreciseTimer);
        _window.setSingleShot(true);
        _window.setInterval(duration);
        _window.callOnTimeout(this, [this] { finish(std::nullopt); });
    }

    void start()
    {
        _scan.start([this](const std::optional<QString>& error) {
            if (error)
                finish(error);
            else
                _window.start();
        });
    }

private:
    void finish(const std::optional<QString>& error)
    {
        _window.stop();
        _scan.stop({});
        const auto done = std::move(_done);
        const auto seen = std::move(_seen);
        deleteLater();
        if (done)
            done(error, seen);
    }

    BleScan _scan;
    QTimer _window;
    QList<BleReport> _seen;
    DiscoveryDone _done;
};

} // namespace

void discover_devices(std::chrono::milliseconds duration, DiscoveryDone done)
{
    (new TimedDiscovery(duration, std::move(done)))->start();
}

} // namespace korvane
