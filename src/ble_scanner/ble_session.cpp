#include "ble_scanner/ble_session.h"

#include "ble_scanner/ble_platform.h"
#include "common/log.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QThread>

#include <algorithm>
#include <utility>

namespace korvane {

namespace {

thread_local BleSession* current_session = nullptr;

BleFailure agent_failure(const QBluetoothDeviceDiscoveryAgent& agent)
{
    return explain_agent_error(static_cast<int>(agent.error()), agent.errorString());
}

bool is_missing_adapter(BleCause cause)
{
    return cause == BleCause::no_adapter || cause == BleCause::adapter_off || cause == BleCause::service_gone;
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
    _retry_timer.setSingleShot(true);
    _retry_timer.callOnTimeout(this, &BleSession::retry_discovery);
    watch_ble_service(this, {[this](const BleFailure& failure) { on_service_gone(failure); },
                             [this] { on_service_ready(); }});
}

BleSession::~BleSession()
{
    current_session = nullptr;
    _pending.clear();
    for (auto* scan : _subscribers)
        scan->_subscribed = false;
    // Deleting a running agent leaves BlueZ discovering: stop it first.
    discard_discovery();
}

void BleSession::set_retry_interval(std::chrono::milliseconds interval)
{
    _retry_interval = interval;
}

std::chrono::milliseconds BleSession::retry_delay(int attempt, std::chrono::milliseconds longest)
{
    constexpr int halvings = 3;
    const int shift = std::max(0, halvings - std::max(attempt, 0));
    return std::max(longest / (1 << shift), std::chrono::milliseconds(1));
}

void BleSession::subscribe(BleScan* scan, BleStartDone done, AdapterWait adapter_wait)
{
    if (scan->_subscribed) {
        if (done)
            done(std::nullopt);
        return;
    }
    _subscribers.push_back(scan);
    scan->_subscribed = true;
    scan->_told.reset();
    if (_agent) {
        if (done)
            done(std::nullopt);
        return;
    }
    _pending.push_back({scan, std::move(done), adapter_wait});
    // A new subscriber tries at once, also while the others wait for a retry.
    if (!_hold)
        ask();
}

void BleSession::unsubscribe(BleScan* scan)
{
    std::erase(_subscribers, scan);
    std::erase_if(_pending, [scan](const PendingStart& pending) { return pending.scan == scan; });
    scan->_subscribed = false;
    scan->_told.reset();
    if (_subscribers.empty()) {
        _retry_timer.stop();
        _retry_attempt = 0;
        _interrupted = false;
        discard_discovery();
    }
}

void BleSession::ask()
{
    _retry_timer.stop();
    if (_service_gone) {
        on_not_running(*_service_gone);
        return;
    }
    _hold = hold_discovery(this, {[this](const std::optional<BleFailure>& failure) { on_answered(failure); },
                                  [this](const BleFailure& failure) { lose_discovery(failure); }});
}

void BleSession::on_answered(const std::optional<BleFailure>& failure)
{
    if (failure)
        on_not_running(*failure);
    else
        on_running();
}

void BleSession::on_running()
{
    auto* agent = new QBluetoothDeviceDiscoveryAgent(this);
    _agent = agent;
    // Continuous: a timed run freezes a device whose name arrives after its first sighting.
    agent->setLowEnergyDiscoveryTimeout(0);
    connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this, &BleSession::on_device_discovered);
    connect(agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
            [this](const QBluetoothDeviceInfo& device, QBluetoothDeviceInfo::Fields fields) {
                on_device_updated(device, fields.testFlag(QBluetoothDeviceInfo::Field::RSSI));
            });
    _agent_starting = true;
    agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    _agent_starting = false;
    if (!agent->isActive() || agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) {
        on_not_running(agent_failure(*agent));
        return;
    }
    // A backend that fails later, or loses the adapter, reports it here.
    connect(agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
            [this] { lose_discovery(agent_failure(*_agent)); });
    _retry_timer.stop();
    _retry_attempt = 0;
    if (_interrupted) {
        _interrupted = false;
        log_line(QStringLiteral("[Bluetooth] Skanowanie wznowione"));
    }
    // Any handler may stop or destroy any handle.
    const auto pending = std::exchange(_pending, {});
    for (const auto& start : pending) {
        if (is_subscriber(start.scan) && start.done)
            start.done(std::nullopt);
    }
    const auto subscribers = _subscribers;
    for (auto* scan : subscribers) {
        if (is_subscriber(scan) && scan->_told) {
            scan->_told.reset();
            if (scan->_on_resumed)
                scan->_on_resumed();
        }
    }
}

void BleSession::on_not_running(const BleFailure& failure)
{
    discard_discovery();
    std::vector<PendingStart> failed;
    std::vector<PendingStart> refused;
    for (auto& start : std::exchange(_pending, {})) {
        if (!is_subscriber(start.scan))
            continue;
        if (failure.cause == BleCause::refused)
            refused.push_back(std::move(start));
        else if (is_missing_adapter(failure.cause) && start.adapter_wait == AdapterWait::wait)
            _pending.push_back(std::move(start));
        else
            failed.push_back(std::move(start));
    }
    for (const auto& start : failed) {
        std::erase(_subscribers, start.scan);
        start.scan->_subscribed = false;
    }
    if (!_subscribers.empty()) {
        if (!_interrupted || !_logged || _logged->cause != failure.cause)
            log_line(QStringLiteral("[Bluetooth] Skanowanie nie działa: ") + ble_failure_log_text(failure));
        _interrupted = true;
        _logged = failure;
        schedule_retry();
    } else {
        _retry_timer.stop();
        _retry_attempt = 0;
        _interrupted = false;
    }
    // A refused start is a subscription that waits for its discovery; told why below.
    for (const auto& start : refused) {
        if (is_subscriber(start.scan) && start.done)
            start.done(std::nullopt);
    }
    for (const auto& start : failed) {
        if (start.done)
            start.done(failure);
    }
    tell_lost(failure);
}

void BleSession::discard_discovery()
{
    if (_hold) {
        // It may be in the middle of telling us what brought us here.
        _hold->release();
        _hold->deleteLater();
        _hold = nullptr;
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

void BleSession::lose_discovery(const BleFailure& failure)
{
    if (!_agent)
        return;
    discard_discovery();
    _interrupted = true;
    _logged = failure;
    log_line(QStringLiteral("[Bluetooth] Skanowanie przerwane: ") + ble_failure_log_text(failure));
    _retry_attempt = 0;
    schedule_retry();
    tell_lost(failure);
}

void BleSession::tell_lost(const BleFailure& failure)
{
    const auto subscribers = _subscribers;
    for (auto* scan : subscribers) {
        if (!is_subscriber(scan) || (scan->_told && scan->_told->cause == failure.cause))
            continue;
        scan->_told = failure;
        if (scan->_on_lost)
            scan->_on_lost(failure);
    }
}

void BleSession::schedule_retry()
{
    _retry_timer.start(retry_delay(_retry_attempt, _retry_interval));
    _retry_attempt = std::min(_retry_attempt + 1, 16);
}

void BleSession::retry_discovery()
{
    if (_agent || _hold || _subscribers.empty())
        return;
    ask();
}

void BleSession::on_service_gone(const BleFailure& failure)
{
    _service_gone = failure;
    if (_agent)
        lose_discovery(failure);
    else if (_hold)
        on_not_running(failure);
    else
        tell_lost(failure);
}

void BleSession::on_service_ready()
{
    _service_gone.reset();
    if (!_agent && !_hold && !_subscribers.empty()) {
        _retry_attempt = 0;
        ask();
    }
}

void BleSession::on_device_discovered(const QBluetoothDeviceInfo& device)
{
    // What the agent lists as it starts is what the service kept from before.
    if (_agent_starting)
        return;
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
    if (!rssi_updated || _agent_starting)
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
    if (!_agent || !is_measurement(device.rssi()))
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
