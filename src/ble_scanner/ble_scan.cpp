/*
 * Forwards each scan handle to the calling thread's shared session, converts radios to and from
 * text, and folds raw reports into a device list. A handle holds little state of its own: the
 * session sets and clears its subscribed flag and calls its handlers. The timed discovery is a
 * client of the same handle, collecting reports until its window closes or the scan fails, then
 * handing them over once.
 */
#include "ble_scanner/ble_scan.h"

#include "ble_scanner/ble_platform.h"
#include "ble_scanner/ble_session.h"

#include <QObject>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace korvane {

BleScan::BleScan(ReportHandler on_report, LostHandler on_lost, ResumedHandler on_resumed)
    : _on_report(std::move(on_report))
    , _on_lost(std::move(on_lost))
    , _on_resumed(std::move(on_resumed))
{
}

BleScan::~BleScan()
{
    // The session clears this flag on its subscribers when it is destroyed, so a handle that
    // outlives it has nothing to undo.
    if (!_subscribed)
        return;
    if (auto* session = BleSession::existing())
        session->unsubscribe(this);
}

void BleScan::start(BleStartDone done, AdapterWait adapter_wait)
{
    BleSession::instance()->subscribe(this, std::move(done), adapter_wait);
}

void BleScan::stop(AsyncDone done)
{
    if (_subscribed) {
        // Looks up the session without creating one. Unsubscribing also drops a start still
        // pending, so its callback never runs.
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

bool BleScan::is_discovering() const
{
    const auto* session = BleSession::existing();
    return _subscribed && session && session->is_discovering();
}

QString radio_text(const BleRadio& radio)
{
    if (!radio.address.isNull())
        return radio.address.toString();
    if (!radio.uuid.isNull())
        return radio.uuid.toString(QUuid::WithoutBraces);
    return {};
}

std::optional<BleRadio> radio_from_text(const QString& text)
{
    // QBluetoothAddress reads any hexadecimal run as a number: only the
    // written form counts as an address.
    static const QRegularExpression written_address(
        QStringLiteral("\\A[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}\\z"));
    if (written_address.match(text).hasMatch()) {
        const QBluetoothAddress address(text);
        // "00:00:00:00:00:00" passes the pattern but parses to a null address, which names no
        // radio.
        if (address.isNull())
            return std::nullopt;
        return BleRadio{address, {}};
    }
    const QBluetoothUuid uuid{QUuid(text)};
    if (uuid.isNull())
        return std::nullopt;
    return BleRadio{{}, uuid};
}

QList<FoundDevice> found_devices(const QList<BleReport>& seen)
{
    QList<FoundDevice> found;
    QList<BleRadio> radios;
    for (const BleReport& report : seen) {
        const auto known = std::find_if(found.begin(), found.end(),
                                        [&](const FoundDevice& device) { return device.radio == report.radio; });
        // Reports "A", "" and "C" from one radio give a single entry named "C": an empty name
        // never erases one already heard.
        if (known == found.end()) {
            found.append({report.name, report.radio, false});
            radios.append(report.radio);
        } else if (!report.name.isEmpty()) {
            known->name = report.name;
        }
    }
    // With nothing heard, the platform is not asked about pairing.
    if (found.isEmpty())
        return found;
    const QList<BleRadio> paired = paired_radios(radios);
    for (FoundDevice& device : found)
        device.paired = paired.contains(device.radio);
    return found;
}

namespace {

// One timed discovery. A child of the session, so that a discovery still
// listening when the loop thread ends goes with the session.
class TimedDiscovery : public QObject {
public:
    TimedDiscovery(std::chrono::milliseconds duration, DiscoveryDone done)
        : QObject(BleSession::instance())
        , _scan([this](const BleReport& report) { _seen.append(report); },
                [this](const BleFailure& failure) { on_lost(failure); }, [this] { _ran = true; })
        , _window(this)
        , _done(std::move(done))
    {
        // The window lasts its full length: a coarse timer may end it 5 % early.
        _window.setTimerType(Qt::PreciseTimer);
        _window.setSingleShot(true);
        _window.setInterval(duration);
        // The refusal counts only if discovery never ran; one that ran for part of the window ends
        // without a failure.
        _window.callOnTimeout(this, [this] { finish(_ran ? std::nullopt : _refusal); });
    }

    void start()
    {
        _scan.start([this](const std::optional<BleFailure>& failure) {
            if (failure) {
                finish(failure);
                return;
            }
            // A refused start also arrives here without a failure, so only a discovery that is
            // really running sets the flag.
            _ran = _ran || _scan.is_discovering();
            _window.start();
        });
    }

private:
    // A refusal may end within the window; anything else ends the scan now.
    void on_lost(const BleFailure& failure)
    {
        if (failure.cause == BleCause::refused)
            _refusal = failure;
        else
            finish(failure);
    }

    void finish(const std::optional<BleFailure>& failure)
    {
        // The callback doubles as the "not finished yet" mark, so a second call does nothing.
        if (!_done)
            return;
        _window.stop();
        _scan.stop({});
        const auto done = std::move(_done);
        _done = {};
        const auto seen = std::move(_seen);
        // Deletion is deferred because this can run inside a callback of the object's own scan or
        // timer.
        deleteLater();
        done(failure, seen);
    }

    BleScan _scan;
    QTimer _window;
    QList<BleReport> _seen;
    DiscoveryDone _done;
    bool _ran = false;
    std::optional<BleFailure> _refusal;
};

} // namespace

void discover_devices(std::chrono::milliseconds duration, DiscoveryDone done)
{
    (new TimedDiscovery(duration, std::move(done)))->start();
}

} // namespace korvane
