#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "common/monotonic_clock.h"
#include "gui/proximity_gui.h"
#include "main/controllers/calibration.h"
#include "main/controllers/login_start.h"
#include "main/controllers/protection.h"
#include "main/gui_poller.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "support/core_test_bed.h"
#include "support/failure_text.h"
#include "support/gui_widgets.h"
#include "support/loop_probe.h"
#include "support/private_bus.h"
#include "system_controller/lock_fixture.h"
#include "system_controller/lock_linux.h"

#include <QDBusArgument>
#include <QLabel>
#include <QPushButton>
#include <QComboBox>
#include <QScopeGuard>
#include <QtTest>

#include "main/desktop/config_file.h"


using namespace korvane;
using namespace korvane::test;
namespace ui = korvane::test::ui;

namespace {

// Another device that advertises the phone's name.
const QString twin_address = QStringLiteral("11:22:33:44:55:77");

} // namespace

// Protection from the window's toggle to the screen lock, through the real Qt
// Bluetooth code against a mocked BlueZ and a mocked GNOME screensaver.
class TestProtection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void starting_twice_leaves_only_the_second_scanner();
    void stopping_without_a_scanner_does_nothing();
    void walk_away_locks_and_live_values_return();
    void failed_lock_stays_beside_the_live_values_until_a_lock_works();
    void changed_threshold_takes_effect_without_a_restart();
    void unwritable_settings_still_protect();
    void scan_that_cannot_start_turns_the_window_inactive();
    void adapter_removed_mid_run_shows_it_then_the_watchdog_locks();
    void two_devices_with_the_name_warn_once();
    void hung_locker_holds_back_no_reports();
    void refused_scan_shows_and_protection_goes_on_once_accepted_data();
    void refused_scan_shows_and_protection_goes_on_once_accepted();
    void start_from_login_waits_for_the_adapter();
    void stopping_ends_the_wait_for_the_adapter();
    void twin_holds_the_lock_off_unless_the_address_is_followed_data();
    void twin_holds_the_lock_off_unless_the_address_is_followed();
    void paired_device_without_an_advertised_name_is_followed();
    void calibration_measures_the_followed_radio();

private:
    int lock_calls();
    // Protection on from the window with the phone near; returns once its live values show.
    void protect_near();
    // Weak reports until the screensaver has been asked to lock once more.
    void walk_away();
    // Near reports until the window shows live values.
    void come_near();
    // Reports at `rssi` for `milliseconds`, each a new value.
    void report_for(int rssi, int milliseconds);
    bool set_gnome_lock(const QString& code);
    // Protection started as at login: from a settings file with these bytes.
    void protect_from_settings(const QByteArray& config);
    // `device` reports weakly every 200 ms, and the twin strongly when there
    // is one, until a lock comes or the time is up: whether it came.
    bool walk_away_from(const QString& device, const std::optional<QString>& twin, int within_ms);
    QString status() const { return ui::lbl_live_rssi(*_window)->text(); }

    CoreTestBed _bed;
    PrivateBus _session{PrivateBus::Role::Session};
    // Fails, so that the GNOME screensaver alone decides whether a lock happens.
    FakeXdgScreensaver _xdg;
    QPointer<gui::ProximityGUI> _window;
};

void TestProtection::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
    QCOMPARE(_session.start(), std::nullopt);
    QCOMPARE(_session.start_template(QStringLiteral("gnome_screensaver"), gnome_screensaver.service), std::nullopt);
    QCOMPARE(_xdg.install(), std::nullopt);
    // The mocked screensaver stays locked once it confirms.
    screen_lock::set_settle_time(short_settle);
}

void TestProtection::cleanupTestCase()
{
    on_stop_protection();
    QVERIFY(_bed.stop());
}

void TestProtection::init()
{
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, phone_address, QStringLiteral("Phone")), std::nullopt);
    // The device is near when protection starts.
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -55), std::nullopt);
    // The user has unlocked since the last test's lock.
    QCOMPARE(_session.call(gnome_screensaver.service, gnome_screensaver.path, gnome_screensaver.service,
                           QStringLiteral("SetActive"), {false}),
             std::nullopt);
    _window = new gui::ProximityGUI(on_start_protection, on_stop_protection, [] {}, on_start_calibration);
    app_gui.store(_window.data());
    // Shown as the program shows it: live values reach a hidden window only when it is shown.
    _window->show();
    start_gui_polling();
    _bed.log->clear();
}

void TestProtection::cleanup()
{
    app_gui.store(nullptr);
    delete _window.data();
    _bed.end_test(adapter);
    QDir().rmdir(QStringLiteral("config.json"));
}

int TestProtection::lock_calls()
{
    QList<QVariantList> recorded;
    if (const auto error
        = _session.mock_calls(gnome_screensaver.service, gnome_screensaver.path, QStringLiteral("Lock"), &recorded)) {
        qWarning() << *error;
        return -1;
    }
    return int(recorded.size());
}

void TestProtection::starting_twice_leaves_only_the_second_scanner()
{
    on_start_protection({QStringLiteral("Phone"), -70, 3.0});
    const auto first = scanner.load();
    on_start_protection({QStringLiteral("Other"), -60, 5.0});
    const auto second = scanner.load();
    QVERIFY(first != second);
    QCOMPARE(second->target_name, QStringLiteral("Other"));
    QTRY_VERIFY(read_on_loop<bool>([first, second] { return !first->is_running && second->is_running; }).value_or(false));

    QFile file(QStringLiteral("config.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(R"({"target": "Other", "threshold": -60, "timeout": 5.0})"));
}

void TestProtection::stopping_without_a_scanner_does_nothing()
{
    QVERIFY(!scanner.load());
    on_stop_protection();
    QVERIFY(!scanner.load());
    QVERIFY(!QFile::exists(QStringLiteral("config.json")));
}

void TestProtection::walk_away_locks_and_live_values_return()
{
    const int locks_before = lock_calls();
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    _window->_toggle_protection(); // threshold -70, delay 1 s
    QCOMPARE(status(), QStringLiteral("⏳  Uruchamianie…"));
    QTRY_VERIFY(protection_running());

    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -55), std::nullopt);
    QTRY_COMPARE(status(), QStringLiteral("🟢  EMA: -55.0 dBm  │  Live: -55 dBm"));
    // Walking away: weak reports until the delay has passed.
    walk_away();
    QCOMPARE(lock_calls(), locks_before + 1);
    QTRY_COMPARE(status(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: ")).size(), 1);
    QVERIFY(_bed.log->lines().contains(QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).")));
    // The chart has the reports with the run's threshold and the lock as the weak rule's.
    const auto& history = _window->signal_history();
    QVERIFY(!history.samples().empty());
    QCOMPARE(history.samples().back().threshold, -70.0);
    QVERIFY(history.samples().back().current == -85 || history.samples().back().current == -86);
    QCOMPARE(history.locks().size(), std::size_t(1));
    QVERIFY(!history.locks().back().dead_loop);
    QVERIFY(history.locks().back().at >= history.samples().back().at);
    QVERIFY(history.locks().back().at <= monotonic_seconds());
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -50), std::nullopt);
    QTRY_VERIFY(status().startsWith(QStringLiteral("🟢  EMA: ")));
}

void TestProtection::protect_near()
{
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    _window->_toggle_protection();
    QTRY_VERIFY(protection_running());
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -55), std::nullopt);
    QTRY_VERIFY(status().startsWith(QStringLiteral("🟢  EMA: ")));
}

void TestProtection::walk_away()
{
    const int locks_before = lock_calls();
    QDeadlineTimer deadline(10000);
    int rssi = -85;
    while (lock_calls() == locks_before && !deadline.hasExpired()) {
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, static_cast<qint16>(rssi)), std::nullopt);
        rssi = rssi == -85 ? -86 : -85;
        QTest::qWait(200);
    }
    QCOMPARE(lock_calls(), locks_before + 1);
}

void TestProtection::come_near()
{
    QDeadlineTimer deadline(10000);
    int rssi = -55;
    while (!status().startsWith(QStringLiteral("🟢  EMA: ")) && !deadline.hasExpired()) {
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, static_cast<qint16>(rssi)), std::nullopt);
        rssi = rssi == -55 ? -54 : -55;
        QTest::qWait(100);
    }
    QVERIFY2(status().startsWith(QStringLiteral("🟢  EMA: ")), qPrintable(status()));
}

bool TestProtection::set_gnome_lock(const QString& code)
{
    const auto error = _session.call(gnome_screensaver.service, gnome_screensaver.path,
                                     QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddMethod"),
                                     {gnome_screensaver.service, QStringLiteral("Lock"), QString(), QString(), code});
    if (error)
        qWarning() << *error;
    return !error;
}

void TestProtection::report_for(int rssi, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    int offset = 0;
    while (!deadline.hasExpired()) {
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, static_cast<qint16>(rssi + offset)), std::nullopt);
        offset = offset == 0 ? -1 : 0;
        QTest::qWait(150);
    }
}

void TestProtection::failed_lock_stays_beside_the_live_values_until_a_lock_works()
{
    QVERIFY(set_gnome_lock(QStringLiteral("raise dbus.exceptions.DBusException('Locking is disabled', "
                                          "name='org.gnome.ScreenSaver.Error')")));
    // The other tests need a screensaver that locks.
    auto restore = qScopeGuard([this] { set_gnome_lock(QStringLiteral("self.SetActive(True)")); });
    protect_near();
    if (QTest::currentTestFailed())
        return;

    QLabel* failure = ui::lbl_lock_failed(*_window);
    walk_away();
    QTRY_VERIFY(!failure->isHidden());
    QVERIFY(failure->text().startsWith(QStringLiteral("⚠  Blokada nie powiodła się (")));
    QVERIFY(_window->is_active);
    const QStringList errors = _bed.log->starting_with(QStringLiteral("[ERROR] Błąd podczas blokowania Linux: "));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(QStringLiteral("org.gnome.ScreenSaver: Locking is disabled")),
             qPrintable(errors.first()));

    // The live values go on beside it; the next lock that works ends it.
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -50), std::nullopt);
    QTRY_VERIFY(status().endsWith(QStringLiteral("│  Live: -50 dBm")));
    QVERIFY(!failure->isHidden());
    restore.dismiss();
    QVERIFY(set_gnome_lock(QStringLiteral("self.SetActive(True)")));
    walk_away();
    QTRY_COMPARE(status(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
    QVERIFY(failure->isHidden());
    QCOMPARE(_bed.log->lines().count(QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).")), 1);
}

// A threshold set while protecting goes to the running scanner: no restart,
// no lock for the change itself, the new value judges the next reports.
void TestProtection::changed_threshold_takes_effect_without_a_restart()
{
    _window->settings_callback = on_protection_settings_changed;
    const int locks_before = lock_calls();
    protect_near(); // threshold -70, delay 1 s
    if (QTest::currentTestFailed())
        return;
    const auto running = scanner.load();
    QWidget* canvas = ui::canvas(*ui::slider_rssi(*_window));

    // Far: -76 dBm would lock at -70, not at -90.
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, QPoint(340, 26));
    report_for(-76, 2000);
    QCOMPARE(lock_calls(), locks_before);
    QCOMPARE(_window->signal_history().samples().back().threshold, -90.0);
    QFile file(QStringLiteral("config.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(R"({"target": "Phone", "threshold": -90, "timeout": 1.0})"));
    file.close();

    // Nearer than the phone: -55 dBm is weak now; the change itself locks nothing.
    report_for(-55, 1500);
    QTRY_VERIFY(status().startsWith(QStringLiteral("🟢  EMA: -5")));
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, QPoint(10, 26));
    QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: -40 dBm"));
    QVERIFY(on_loop([] {}));
    QCOMPARE(lock_calls(), locks_before);
    for (QDeadlineTimer deadline(5000); lock_calls() == locks_before && !deadline.hasExpired();)
        report_for(-55, 300);
    QCOMPARE(lock_calls(), locks_before + 1);
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: -5")).size(),
             1);
    QCOMPARE(scanner.load(), running);
    QVERIFY(read_on_loop<bool>([running] { return running->is_running && running->rssi_threshold == -40.0; })
                .value_or(false));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(R"({"target": "Phone", "threshold": -40, "timeout": 1.0})"));
}

void TestProtection::unwritable_settings_still_protect()
{
    QVERIFY(QDir().mkdir(QStringLiteral("config.json")));
    on_start_protection({QStringLiteral("Phone"), -70, 2.0});
    QTRY_VERIFY(protection_running());
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[ERROR] Nie udało się zapisać ustawień: ")).size(), 1);
}

void TestProtection::scan_that_cannot_start_turns_the_window_inactive()
{
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    _window->_toggle_protection();
    QVERIFY(_window->is_active);
    QTRY_VERIFY(status().startsWith(QStringLiteral("⚠  Bluetooth: ")));
    QVERIFY(!_window->is_active);
    QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
    QVERIFY(!scanner.load());
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[ERROR] Nie udało się uruchomić skanowania BLE: ")).size(), 1);
}

void TestProtection::adapter_removed_mid_run_shows_it_then_the_watchdog_locks()
{
    const int locks_before = lock_calls();
    protect_near();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    QTRY_VERIFY(status().startsWith(QStringLiteral("⚠  Bluetooth: ")));
    QVERIFY(_window->is_active);
    // Fail-secure: the silence locks once it passes 6 s.
    QTRY_COMPARE_WITH_TIMEOUT(lock_calls(), locks_before + 1, 10000);
    QTRY_COMPARE(status(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog ")).size(), 1);
    // On the chart the watchdog's lock is a dead loop, 6 s and more after the
    // last report (each stamped a moment after the scanner read its clock).
    const auto& history = _window->signal_history();
    QVERIFY(!history.locks().empty());
    QVERIFY(history.locks().back().dead_loop);
    QVERIFY(history.locks().back().at - history.samples().back().at > 5.95);
}

void TestProtection::two_devices_with_the_name_warn_once()
{
    QCOMPARE(_bed.bluez.add_device(adapter, twin_address, QStringLiteral("Phone")), std::nullopt);
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    _window->_toggle_protection();
    QTRY_VERIFY(protection_running());
    QVERIFY(ui::lbl_shared_name(*_window)->isHidden());

    // Both near, their reports interleaved; each value differs from the
    // device's last, so that each is a new report.
    const auto interleave = [&](int reports) {
        for (int report = 0; report < reports; ++report) {
            const bool twin = report % 2 == 1;
            const auto rssi = static_cast<qint16>(-55 - (report / 2) % 2);
            QCOMPARE(_bed.bluez.set_rssi(adapter, twin ? twin_address : phone_address, rssi), std::nullopt);
            QTest::qWait(100);
        }
    };
    interleave(8);
    QTRY_COMPARE(_window->shared_name_devices(), 2);
    QVERIFY(!ui::lbl_shared_name(*_window)->isHidden());
    QCOMPARE(ui::lbl_shared_name(*_window)->text(), QStringLiteral("⚠  2 urządzenia o tej nazwie"));
    interleave(8);
    QVERIFY(on_loop([] {}));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Uwaga")),
             QStringList{QStringLiteral("[Core] Uwaga: 2 urządzenia nadają nazwę Phone")});
    // A warning only: the live values go on.
    QTRY_VERIFY(status().startsWith(QStringLiteral("🟢  EMA: ")));

    _window->_toggle_protection();
    QVERIFY(ui::lbl_shared_name(*_window)->isHidden());
    QCOMPARE(_window->shared_name_devices(), 0);
}


// A locker that never answers Lock: the attempt takes its whole bound, and
// meanwhile the loop goes on handling reports; the locks decided meanwhile
// join the attempt, so the desktop gets one request per attempt.
void TestProtection::hung_locker_holds_back_no_reports()
{
    QString error;
    QCOMPARE(stop_mock(_session, gnome_screensaver.service), std::nullopt);
    auto locker = std::make_unique<SlowScreensaver>();
    auto restore = qScopeGuard([&] {
        QCOMPARE(locker->stop(_session), std::nullopt);
        QCOMPARE(_session.start_template(QStringLiteral("gnome_screensaver"), gnome_screensaver.service), std::nullopt);
    });
    QCOMPARE(locker->start(_session, gnome_screensaver, std::nullopt), std::nullopt);
    _xdg.take_runs();
    protect_near();
    if (QTest::currentTestFailed())
        return;

    // Weak reports, ten a second, from before the first Lock to well past its bound.
    QDeadlineTimer deadline(10000);
    std::optional<QDeadlineTimer> after_first_lock;
    int rssi = -85;
    while (!deadline.hasExpired() && !(after_first_lock && after_first_lock->hasExpired())) {
        QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, static_cast<qint16>(rssi)), std::nullopt);
        rssi = rssi == -85 ? -86 : -85;
        QTest::qWait(100);
        if (!after_first_lock && locker->lock_calls(_session, &error) >= 1)
            after_first_lock = QDeadlineTimer(4000);
    }
    QVERIFY(after_first_lock);
    on_stop_protection();
    const auto attempts_over = [&] {
        return _bed.log->starting_with(QStringLiteral("[ERROR] Błąd podczas blokowania Linux: ")).size()
            == locker->lock_calls(_session, &error);
    };
    QTRY_VERIFY_WITH_TIMEOUT(attempts_over(), 5000);

    // The longest pause between reports handled while the attempts ran.
    const auto& samples = _window->signal_history().samples();
    double longest_gap = 0.0;
    for (std::size_t index = 1; index < samples.size(); ++index)
        longest_gap = std::max(longest_gap, samples[index].at - samples[index - 1].at);
    qInfo("longest gap between handled reports: %.3f s over %zu reports", longest_gap, samples.size());
    QCOMPARE_LT(longest_gap, 0.5);

    // Each lock decided either began an attempt, which asked the desktop once,
    // or joined the one in flight.
    const auto decided = _bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: ")).size();
    const auto joined = _bed.log->starting_with(QStringLiteral("[System] Blokada w toku: ")).size();
    const int requests = locker->lock_calls(_session, &error);
    QCOMPARE_GE(joined, 1);
    QCOMPARE(decided, joined + requests);
    QCOMPARE(_xdg.take_runs(), QStringList{});
}

void TestProtection::refused_scan_shows_and_protection_goes_on_once_accepted_data()
{
    QTest::addColumn<bool>("after_power_cycle");
    QTest::addColumn<bool>("from_login");
    QTest::newRow("refused at a click's start") << false << false;
    QTest::newRow("refused at --protect's start") << false << true;
    QTest::newRow("refused after a power cycle") << true << false;
}

void TestProtection::refused_scan_shows_and_protection_goes_on_once_accepted()
{
    QFETCH(bool, after_power_cycle);
    QFETCH(bool, from_login);
    const QString refused = QStringLiteral("⚠  Bluetooth: BlueZ odmawia skanowania, ponawiam próby");
    const int locks_before = lock_calls();
    if (after_power_cycle) {
        protect_near();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(_bed.bluez.refuse_discovery(adapter, QStringLiteral("org.bluez.Error.InProgress")), std::nullopt);
        QCOMPARE(_bed.bluez.set_powered(adapter, false), std::nullopt);
        QTRY_COMPARE(status(), QStringLiteral("⚠  Bluetooth: adapter jest wyłączony"));
        QCOMPARE(_bed.bluez.set_powered(adapter, true), std::nullopt);
    } else {
        QCOMPARE(_bed.bluez.refuse_discovery(adapter, QStringLiteral("org.bluez.Error.InProgress")), std::nullopt);
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
        if (from_login)
            start_saved_protection();
        else
            _window->_toggle_protection();
    }
    QTRY_COMPARE(status(), refused);
    QVERIFY(_window->is_active);
    QCOMPARE(_window->protection_state().look, gui::ProtectionState::Look::problem);
    // The watchdog guards the silence meanwhile.
    QVERIFY(protection_running());
    // BlueZ's object keeps the phone's last strength, and the mock still sends
    // changes: no live value while nothing discovers.
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, -56), std::nullopt);
    QTest::qWait(300);
    QCOMPARE(status(), refused);

    // BlueZ accepts a later try: protection goes on with no click, and a walk-away locks.
    QCOMPARE(_bed.bluez.accept_discovery(adapter), std::nullopt);
    come_near();
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Bluetooth] Skanowanie wznowione")).size(), 1);
    // The walk-away after a click's start is the same as after the login start's.
    if (from_login)
        return;
    walk_away();
    QCOMPARE(lock_calls(), locks_before + 1);
    QTRY_COMPARE(status(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
}

void TestProtection::start_from_login_waits_for_the_adapter()
{
    const QString waiting = QStringLiteral("⏳  Czekam na adapter Bluetooth…");
    const int locks_before = lock_calls();
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    start_saved_protection();
    QTRY_COMPARE(status(), waiting);
    QVERIFY(_window->is_active);
    QCOMPARE(_window->protection_state(), (gui::ProtectionState{gui::ProtectionState::Look::problem, waiting}));
    // Nothing guards yet, so nothing locks the user who has just logged in.
    QVERIFY(!protection_running());
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[ERROR] ")), QStringList());

    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QTRY_COMPARE(status(), QStringLiteral("⏳  Uruchamianie…"));
    QTRY_VERIFY(protection_running());
    // The phone comes only now: discovered at once, its first report (the mock's
    // -79 dBm) would end the starting text before a loaded machine showed it.
    QCOMPARE(_bed.bluez.add_device(adapter, phone_address, QStringLiteral("Phone")), std::nullopt);
    come_near();
    walk_away();
    QCOMPARE(lock_calls(), locks_before + 1);
}

void TestProtection::stopping_ends_the_wait_for_the_adapter()
{
    QCOMPARE(_bed.bluez.remove_adapter(adapter), std::nullopt);
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    start_saved_protection();
    QTRY_COMPARE(status(), QStringLiteral("⏳  Czekam na adapter Bluetooth…"));
    // The user stops it, from the toggle as from the tray.
    _window->_toggle_protection();
    QVERIFY(!_window->is_active);
    QVERIFY(!scanner.load());

    // An adapter that comes now starts nothing: no discovery is asked for.
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QTest::qWait(500);
    int requests = -1;
    QCOMPARE(_bed.bluez.discovery_requests(adapter, &requests), std::nullopt);
    QCOMPARE(requests, 0);
    QVERIFY(!scanner.load());
    QCOMPARE(status(), QStringLiteral("●  Zatrzymano"));
    QCOMPARE(_window->protection_state().look, gui::ProtectionState::Look::inactive);
}

void TestProtection::protect_from_settings(const QByteArray& config)
{
    QFile file(QStringLiteral("config.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(config), config.size());
    file.close();
    _window->apply_settings(load_config().settings);
    _window->_toggle_protection();
    QTRY_VERIFY(protection_running());
}

bool TestProtection::walk_away_from(const QString& device, const std::optional<QString>& twin, int within_ms)
{
    const int locks_before = lock_calls();
    QDeadlineTimer deadline(within_ms);
    for (int report = 0; lock_calls() == locks_before && !deadline.hasExpired(); ++report) {
        // Each value differs from the device's last, so that each is a new report.
        auto error = _bed.bluez.set_rssi(adapter, device, static_cast<qint16>(-80 - report % 2));
        if (!error && twin)
            error = _bed.bluez.set_rssi(adapter, *twin, static_cast<qint16>(-45 - report % 2));
        if (error)
            qWarning() << *error;
        QTest::qWait(200);
    }
    return lock_calls() > locks_before;
}

void TestProtection::twin_holds_the_lock_off_unless_the_address_is_followed_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("locks");
    QTest::newRow("followed by name: the twin keeps the average up")
        << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0})") << false;
    QTest::newRow("followed by address")
        << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0, "address": "11:22:33:44:55:66"})")
        << true;
    QTest::newRow("followed by address saved under another name")
        << QByteArray(R"({"target": "Stary telefon", "threshold": -70, "timeout": 1.0, "address": "11:22:33:44:55:66"})")
        << true;
}

// A second device advertising the phone's name at the desk while the phone walks away.
void TestProtection::twin_holds_the_lock_off_unless_the_address_is_followed()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, locks);
    QCOMPARE(_bed.bluez.add_device(adapter, twin_address, QStringLiteral("Phone")), std::nullopt);
    QCOMPARE(_bed.bluez.pair_device(adapter, phone_address, {}), std::nullopt);
    protect_from_settings(config);
    if (QTest::currentTestFailed())
        return;
    // Well under the watchdog's 6 s: only the weak rule can lock here.
    QCOMPARE(walk_away_from(phone_address, twin_address, 4000), locks);
    // The file stays as it was read, with the address only when it was there.
    QFile saved(QStringLiteral("config.json"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll().contains("\"address\": \"11:22:33:44:55:66\""), locks);
}

// A phone that advertises no name, paired: only its address can be followed.
void TestProtection::paired_device_without_an_advertised_name_is_followed()
{
    const QString band = QStringLiteral("11:22:33:44:55:88");
    QCOMPARE(_bed.bluez.add_device(adapter, band, QStringLiteral("11-22-33-44-55-88")), std::nullopt);
    QCOMPARE(_bed.bluez.pair_device(adapter, band, {}), std::nullopt);
    // Near when protection starts.
    QCOMPARE(_bed.bluez.set_rssi(adapter, band, -56), std::nullopt);
    protect_from_settings(R"({"target": "Opaska", "threshold": -70, "timeout": 1.0, "address": "11:22:33:44:55:88"})");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(_bed.bluez.set_rssi(adapter, band, -55), std::nullopt);
    QTRY_VERIFY(status().startsWith(QStringLiteral("🟢  EMA: ")));
    QVERIFY(walk_away_from(band, std::nullopt, 4000));
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał")).size(), 1);
}

// The window's calibrate button measures the radio the window follows, so a
// twin of the name does not raise the threshold it proposes.
void TestProtection::calibration_measures_the_followed_radio()
{
    QCOMPARE(_bed.bluez.add_device(adapter, twin_address, QStringLiteral("Phone")), std::nullopt);
    _window->apply_settings(Settings{QStringLiteral("Phone"), -80, 1.0, phone_address});
    QVERIFY(ui::chk_follow_address(*_window)->isChecked());
    QTest::mouseClick(ui::btn_calibrate(*_window), Qt::LeftButton);
    const QString done = QStringLiteral("[Core] Kalibracja gotowa");
    QDeadlineTimer deadline(15000);
    for (int step = 0; _bed.log->starting_with(done).isEmpty() && !deadline.hasExpired(); ++step) {
        const bool twin_turn = step % 2;
        QCOMPARE(_bed.bluez.set_rssi(adapter, twin_turn ? twin_address : phone_address,
                                     twin_turn ? -30 - step % 4 : -60 - step % 4 / 2),
                 std::nullopt);
        QTest::qWait(100);
    }
    const QStringList answers = _bed.log->starting_with(done);
    QCOMPARE(answers.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral(R"(Średnia: -60\.\d, Nowy próg: -70$)")).match(answers.front()).hasMatch(),
             qPrintable(answers.front()));
    QTRY_COMPARE(ui::slider_rssi(*_window)->get(), -70);
}

QTEST_MAIN(TestProtection)
#include "tst_protection.moc"
