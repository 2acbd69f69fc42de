#include "ble_scanner/ble_session.h"

#include "ble_scanner/ble_platform.h"
#include "common/log.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QThread>

#include <algorithm>

namespace korvane {

namespace {

thread_local BleSession* current_session = nullptr;

QString error_text(const QBluetoothDeviceDiscoveryAgent& agent)
{
    const QString text = agent.errorString();
    if (!text.isEmpty())
        return text;
    return QStringLiteral("Bluetooth discovery failed (error %1)").arg(static_cast<int>(agent.error()));
}

// BlueZ names a device that advertises no name by its address written with
// dashes; that is no name. Only a name as long as an address can be one: the
// address is written out for those alone, not for every report.
QString advertised_name(const QBluetoothDeviceInfo& device)
{
    constexpr qsizetype written_address_length = 17;
    const QString name = device.name();
    if (name.size() == written_address_length && name == device.address().toString().replace(u':', u'-'))
        return {};
    return name;
}

// Whether a report's RSSI is a measurement. BlueZ replays its cached devices
// with 0 (not in range), a controller reports +127 when it has no value, and no
// receiver measures above +20 dBm or below -127 dBm. Dropped here, such a report
// reaches nobody: protection neither averages it nor takes it as a sign of
// life, and the device scan and calibration see the same reports.
bool is_measurement(int rssi)
{
    return rssi != 0 && rssi >= -127 && rssi <= 20;
}

} // namespace

BleSession* BleSession::instance()
{
    if (!current_session) {
        current_session = new BleSession;
        // Runs on the finishing thread itself, while its objects can still be deleted there.
        QObject::connect(QThread::currentThread(), &QThread::finished, current_session,
                         [session = current_session] { delete session; }, Qt::DirectConnection);
    }
    return current_session;
}

BleSession* BleSession::existing()
{
    return current_session;
}

BleSession::BleSession()
{
    prepare_ble_platform();
    _retry_timer.setInterval(default_retry_interval);
    _retry_timer.callOnTimeout(this, &BleSession::retry_discovery);
    watch_ble_service(this, {[this](const QString& reason) { on_service_gone(reason); },
                             [this] { on_service_ready(); }});
}

BleSession::~BleSession()
{
    current_session = nullptr;
    for (auto* scan : _subscribers)
        scan->_subscribed = false;
    // Deleting a running agent leaves BlueZ discovering: stop it first.
    discard_discovery();
}

void BleSession::set_retry_interval(std::chrono::milliseconds interval)
{
    _retry_timer.setInterval(interval);
}

void BleSession::subscribe(BleScan* scan, AsyncDone done)
{
    if (!scan->_subscribed) {
        _subscribers.push_back(scan);
        scan->_subscribed = true;
        if (!_agent) {
            // The new subscriber is in the list already, so it also hears the
            // devices the agent reports while it starts.
            if (auto error = start_discovery()) {
                if (is_subscriber(scan))
                    unsubscribe(scan);
                if (done)
                    done(error);
                return;
            }
        }
    }
    if (done)
        done(std::nullopt);
}

void BleSession::unsubscribe(BleScan* scan)
{
    std::erase(_subscribers, scan);
    scan->_subscribed = false;
    if (_subscribers.empty()) {
        _retry_timer.stop();
        discard_discovery();
    }
}

std::optional<QString> BleSession::start_discovery()
{
    if (_service_gone)
        return _service_gone;
    auto* agent = new QBluetoothDeviceDiscoveryAgent(this);
    _agent = agent;
    // Continuous: a timed run freezes a device whose name arrives after its first sighting.
    agent->setLowEnergyDiscoveryTimeout(0);
    connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
            &BleSession::on_device_discovered);
    connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
            [this](const QBluetoothDeviceInfo& device, QBluetoothDeviceInfo::Fields fields) {
                on_device_updated(device, fields.testFlag(QBluetoothDeviceInfo::Field::RSSI));
            });
    agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    // The agent reports the devices it knows while it starts, and a handler may
    // have ended the last subscription then.
    if (_agent != agent)
        return std::nullopt;
    if (!_agent->isActive() || _agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) {
        const QString error = error_text(*_agent);
        discard_discovery();
        return error;
    }
    // BlueZ fails a start at once; a backend that fails later, or loses the
    // adapter, reports it here, and that loses the running scan.
    connect(_agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
            [this] { lose_discovery(error_text(*_agent)); });
    // The watch belongs to this run: deleted later, it may still call back
    // meanwhile, and that is then no longer about the running scan.
    auto* watch = new QObject(this);
    _adapter = watch;
    watch_adapter_power(watch, [this, watch] {
        if (_adapter == watch)
            lose_discovery(QStringLiteral("Bluetooth adapter switched off"));
    });
    _retry_timer.stop();
    return std::nullopt;
}

void BleSession::discard_discovery()
{
    // Both may be in the middle of emitting the signal that brought us here.
    if (_adapter) {
        _adapter->deleteLater();
        _adapter = nullptr;
    }
    if (_agent) {
        _agent->disconnect(this);
        // Also after BlueZ went away: Qt counts the agents that asked an adapter
        // to discover, and only the stop lets a new BlueZ be asked again.
        if (_agent->isActive())
            _agent->stop();
        _agent->deleteLater();
        _agent = nullptr;
    }
    _just_discovered.reset();
}

void BleSession::lose_discovery(const QString& error)
{
    if (!_agent)
        return;
    discard_discovery();
    _retry_timer.start();
    log_line(QStringLiteral("[Bluetooth] Skanowanie przerwane: ") + error);
    const auto subscribers = _subscribers;
    for (auto* scan : subscribers) {
        if (is_subscriber(scan) && scan->_on_lost)
            scan->_on_lost(error);
    }
}

void BleSession::retry_discovery()
{
    if (_agent || _subscribers.empty()) {
        _retry_timer.stop();
        return;
    }
    // A failure leaves the timer running for the next try.
    if (!start_discovery())
        log_line(QStringLiteral("[Bluetooth] Skanowanie wznowione"));
}

void BleSession::on_service_gone(const QString& reason)
{
    _service_gone = reason;
    lose_discovery(reason);
}

void BleSession::on_service_ready()
{
    _service_gone.reset();
    if (!_agent && !_subscribers.empty())
        retry_discovery();
}

void BleSession::on_device_discovered(const QBluetoothDeviceInfo& device)
{
    _just_discovered = DeliveredReport{device.address(), device.deviceUuid(), device.rssi()};
    if (!_forget_posted) {
        // The paired deviceUpdated comes within the same dispatch, before this runs.
        _forget_posted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _forget_posted = false;
                _just_discovered.reset();
            },
            Qt::QueuedConnection);
    }
    deliver(device);
}

void BleSession::on_device_updated(const QBluetoothDeviceInfo& device, bool rssi_updated)
{
    if (!rssi_updated)
        return;
    if (_just_discovered && _just_discovered->address == device.address()
        && _just_discovered->uuid == device.deviceUuid() && _just_discovered->rssi == device.rssi()) {
        _just_discovered.reset();
        return;
    }
    deliver(device);
}

void BleSession::deliver(const QBluetoothDeviceInfo& device)
{
    if (!is_measurement(device.rssi()))
        return;
    const BleReport report{advertised_name(device), device.rssi(), {device.address(), device.deviceUuid()}};
    // A handler may stop or destroy any handle, its own included.
    const auto subscribers = _subscribers;
    for (auto* scan : subscribers) {
        if (is_subscriber(scan) && scan->_on_report)
            scan->_on_report(report);
    }
}

bool BleSession::is_subscriber(const BleScan* scan) const
{
    return std::find(_subscribers.begin(), _subscribers.end(), scan) != _subscribers.end();
}

} // namespace korvane
