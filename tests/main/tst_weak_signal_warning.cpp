#include "ble_scanner/proximity_scanner.h"
#include "gui/proximity_gui.h"
#include "main/controllers/protection.h"
#include "main/gui_poller.h"
#include "main/runtime/globals.h"
#include "support/core_test_bed.h"
#include "support/failure_text.h"
#include "support/gui_widgets.h"
#include "support/loop_probe.h"
#include "support/private_bus.h"
#include "system_controller/lock_fixture.h"
#include "system_controller/lock_linux.h"

#include <QComboBox>
#include <QDBusArgument>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

using namespace korvane;
using namespace korvane::test;
namespace ui = korvane::test::ui;

namespace {

const QString notifications = QStringLiteral("org.freedesktop.Notifications");
const QString notifications_path = QStringLiteral("/org/freedesktop/Notifications");
const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString with_actions = QStringLiteral(R"({"capabilities": "body actions"})");
// Above it the phone is near; the first report of -100 brings the average below it at once.
constexpr int threshold = -60;
constexpr int near = -55;
constexpr int report_ms = 200;
constexpr uint notification_id = 42;

} // namespace

// The warning before a weak-signal lock and its answer "Jestem tu", from the
// window's toggle through the real Qt Bluetooth code against a mocked BlueZ, a
// mocked notification server and a mocked GNOME screensaver.
class TestWeakSignalWarning : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void warns_as_the_weak_period_begins_and_withdraws_data();
    void warns_as_the_weak_period_begins_and_withdraws();
    void keep_holds_weak_locks_off_but_a_silence_still_locks();
    void resume_ends_the_hold();
    void no_warning_with_a_short_delay_data();
    void no_warning_with_a_short_delay();
    void no_warning_without_actions();

private:
    void protect_near(int delay);
    // One report of `rssi` (alternating by a dBm, so each is a new one), then a report's interval.
    void report(int rssi);
    // Weak reports until the next lock, within `bound_ms`.
    void weak_until_locked(int bound_ms);
    int calls(const QString& service, const QString& path, const QString& method,
              QList<QVariantList>* arguments = nullptr);
    // Lock events by their log lines, whether or not the screensaver is asked again.
    int locks() const
    {
        return int(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: ")).size()
                   + _bed.log->starting_with(QStringLiteral("[Core] DEAD LOOP (lock) z powodu: ")).size());
    }
    int notify_calls(QList<QVariantList>* arguments = nullptr)
    {
        return calls(notifications, notifications_path, QStringLiteral("Notify"), arguments);
    }
    int close_calls(QList<QVariantList>* arguments = nullptr)
    {
        return calls(notifications, notifications_path, QStringLiteral("CloseNotification"), arguments);
    }
    // A notification server afresh; each notification it shows has the id notification_id.
    void restart_notifications(const QString& parameters);
    void invoke(uint id, const QString& key);
    QString status() const { return ui::lbl_live_rssi(*_window)->text(); }

    CoreTestBed _bed;
    PrivateBus _session{PrivateBus::Role::Session};
    FakeXdgScreensaver _xdg;
    QPointer<gui::ProximityGUI> _window;
    bool _odd_report = false;
};

void TestWeakSignalWarning::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
    QCOMPARE(_session.start(), std::nullopt);
    QCOMPARE(_session.start_template(QStringLiteral("gnome_screensaver"), gnome_screensaver.service), std::nullopt);
    restart_notifications(with_actions);
    // Fails, so that the GNOME screensaver alone counts the locks.
    QCOMPARE(_xdg.install(), std::nullopt);
    // The mocked screensaver stays locked once it confirms.
    screen_lock::set_settle_time(short_settle);
}

void TestWeakSignalWarning::cleanupTestCase()
{
    on_stop_protection();
    QVERIFY(_bed.stop());
}

void TestWeakSignalWarning::init()
{
    QCOMPARE(_bed.bluez.add_adapter(adapter), std::nullopt);
    QCOMPARE(_bed.bluez.add_device(adapter, phone_address, QStringLiteral("Phone")), std::nullopt);
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, near), std::nullopt);
    _window = new gui::ProximityGUI(on_start_protection, on_stop_protection, [] {});
    _window->hold_callback = on_hold_weak_locks;
    _window->release_callback = on_release_weak_locks;
    _window->wall_clock = [] { return QDateTime(QDate(2026, 3, 2), QTime(13, 50)); };
    app_gui.store(_window.data());
    // Shown as the program shows it: live values reach a hidden window only when it is shown.
    _window->show();
    start_gui_polling();
    QCOMPARE(_session.call(notifications, notifications_path, mock_interface, QStringLiteral("ClearCalls"), {}),
             std::nullopt);
    _bed.log->clear();
}

void TestWeakSignalWarning::cleanup()
{
    app_gui.store(nullptr);
    delete _window.data();
    _bed.end_test(adapter);
}

void TestWeakSignalWarning::protect_near(int delay)
{
    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    ui::slider_rssi(*_window)->set(threshold);
    ui::slider_time(*_window)->setValue(delay);
    _window->_toggle_protection();
    QTRY_VERIFY(protection_running());
    report(near);
    QTRY_VERIFY2(status().startsWith(QStringLiteral("🟢  EMA: ")), qPrintable(status()));
}

void TestWeakSignalWarning::report(int rssi)
{
    _odd_report = !_odd_report;
    QCOMPARE(_bed.bluez.set_rssi(adapter, phone_address, static_cast<qint16>(rssi - (_odd_report ? 1 : 0))),
             std::nullopt);
    QTest::qWait(report_ms);
}

void TestWeakSignalWarning::weak_until_locked(int bound_ms)
{
    const int locks_before = locks();
    QDeadlineTimer deadline(bound_ms);
    while (locks() == locks_before && !deadline.hasExpired())
        report(-100);
    QCOMPARE(locks(), locks_before + 1);
}

int TestWeakSignalWarning::calls(const QString& service, const QString& path, const QString& method,
                                 QList<QVariantList>* arguments)
{
    QList<QVariantList> recorded;
    if (const auto error = _session.mock_calls(service, path, method, &recorded)) {
        qWarning() << *error;
        return -1;
    }
    if (arguments)
        *arguments << recorded;
    return int(recorded.size());
}

void TestWeakSignalWarning::restart_notifications(const QString& parameters)
{
    _session.stop_template(notifications);
    QCOMPARE(_session.start_template(QStringLiteral("notification_daemon"), notifications, parameters), std::nullopt);
    QCOMPARE(_session.call(notifications, notifications_path, mock_interface, QStringLiteral("AddMethod"),
                           {notifications, QStringLiteral("Notify"), QStringLiteral("susssasa{sv}i"),
                            QStringLiteral("u"), QStringLiteral("ret = %1").arg(notification_id)}),
             std::nullopt);
}

void TestWeakSignalWarning::invoke(uint id, const QString& key)
{
    QCOMPARE(_session.call(notifications, notifications_path, mock_interface, QStringLiteral("EmitSignal"),
                           {notifications, QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                            QVariantList{id, key}}),
             std::nullopt);
}

void TestWeakSignalWarning::warns_as_the_weak_period_begins_and_withdraws_data()
{
    QTest::addColumn<bool>("until_locked");
    QTest::newRow("a strong report ends the weak period") << false;
    QTest::newRow("the lock ends the weak period") << true;
}

void TestWeakSignalWarning::warns_as_the_weak_period_begins_and_withdraws()
{
    QFETCH(bool, until_locked);
    protect_near(3);
    if (QTest::currentTestFailed())
        return;

    // The first weak report begins the weak period; the warning is there by the second.
    report(-100);
    report(-100);
    QList<QVariantList> notified;
    QCOMPARE(notify_calls(&notified), 1);
    const QVariantList& notify = notified.first();
    QCOMPARE(notify.at(3).toString(), QStringLiteral("Słaby sygnał — blokada za 3 s"));
    QCOMPARE(notify.at(5).toStringList(), (QStringList{QStringLiteral("keep"), QStringLiteral("Jestem tu"),
                                                       QStringLiteral("default"), QStringLiteral("Jestem tu")}));
    QCOMPARE(close_calls(), 0);

    if (until_locked) {
        weak_until_locked(5000);
    } else {
        // Two strong reports bring the average back above the threshold.
        report(-40);
        report(-40);
    }
    QList<QVariantList> closed;
    QTRY_COMPARE(close_calls(&closed), 1);
    QCOMPARE(closed.first().at(0).toUInt(), notification_id);
    QCOMPARE(notify_calls(), 1);
}

void TestWeakSignalWarning::keep_holds_weak_locks_off_but_a_silence_still_locks()
{
    protect_near(3);
    if (QTest::currentTestFailed())
        return;
    report(-100);
    QTRY_COMPARE(notify_calls(), 1);
    // Another notification's answer is not the user's.
    invoke(notification_id + 1, QStringLiteral("keep"));
    invoke(notification_id, QStringLiteral("keep"));
    const QString held = QStringLiteral("⏸  Jestem tu — blokada wstrzymana do 13:55");
    const int locks_before = locks();
    QTRY_COMPARE(status(), held);
    QVERIFY(_window->weak_locks_held());
    QCOMPARE(_window->protection_state().look, gui::ProtectionState::Look::paused);
    QVERIFY(!ui::btn_resume(*_window)->isHidden());

    // Ten seconds of weak reports: no lock and no new warning.
    for (int weak = 0; weak < 10000 / report_ms; ++weak)
        report(-100);
    QCOMPARE(locks(), locks_before);
    QCOMPARE(notify_calls(), 1);
    QCOMPARE(status(), held);
    QVERIFY(_window->is_active);

    // A device gone silent is not a user at the desk.
    QTRY_COMPARE_WITH_TIMEOUT(locks(), locks_before + 1, 8000);
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] DEAD LOOP (lock) z powodu: ")).size(), 1);
}

void TestWeakSignalWarning::resume_ends_the_hold()
{
    protect_near(3);
    if (QTest::currentTestFailed())
        return;
    report(-100);
    QTRY_COMPARE(notify_calls(), 1);
    // A click on the notification is its default action, the same answer.
    invoke(notification_id, QStringLiteral("default"));
    QTRY_VERIFY(_window->weak_locks_held());
    report(-100);
    QCOMPARE(notify_calls(), 1);

    ui::btn_resume(*_window)->click();
    QVERIFY(!_window->weak_locks_held());
    QVERIFY(ui::btn_resume(*_window)->isHidden());
    QCOMPARE(_window->protection_state().look, gui::ProtectionState::Look::protecting);
    // The next weak report begins a new weak period, warned of, which locks one delay later.
    const int locks_before = locks();
    weak_until_locked(5000);
    QCOMPARE(locks(), locks_before + 1);
    QCOMPARE(notify_calls(), 2);
    QCOMPARE(_bed.log->starting_with(QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał")).size(), 1);
}

void TestWeakSignalWarning::no_warning_with_a_short_delay_data()
{
    QTest::addColumn<int>("delay");
    QTest::newRow("1 s") << 1;
    QTest::newRow("2 s") << 2;
}

void TestWeakSignalWarning::no_warning_with_a_short_delay()
{
    QFETCH(int, delay);
    protect_near(delay);
    if (QTest::currentTestFailed())
        return;
    weak_until_locked(5000);
    report(near);
    QCOMPARE(notify_calls(), 0);
    QCOMPARE(close_calls(), 0);
}

void TestWeakSignalWarning::no_warning_without_actions()
{
    restart_notifications({});
    auto restore = qScopeGuard([this] { restart_notifications(with_actions); });
    protect_near(3);
    if (QTest::currentTestFailed())
        return;
    report(-100);
    QTRY_COMPARE(calls(notifications, notifications_path, QStringLiteral("GetCapabilities")), 1);
    report(-100);
    QCOMPARE(notify_calls(), 0);
}

QTEST_MAIN(TestWeakSignalWarning)
#include "tst_weak_signal_warning.moc"
