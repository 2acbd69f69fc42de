/*
 * Feeds messages to the global gui_queue and checks what they do to a real ProximityGUI, mostly by
 * calling process_gui_queue directly and otherwise by letting the event loop run the poller. Each
 * test gets a fresh window, published through app_gui, and an emptied queue, since both globals
 * outlive a test. The later tests deal with wake-ups: the poller keeps no timer running while it
 * has nothing to do, and live reports that nobody sees wait in the queue without waking it. The
 * last test uses a GuiQueue of its own, with no window or poller.
 */
#include "common/monotonic_clock.h"
#include "gui/proximity_gui.h"
#include "main/gui_poller.h"
#include "main/runtime/globals.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace korvane;
namespace ui = korvane::test::ui;

// Lets a whole GuiMessage be a column of a test's data table and come back through QFETCH.
Q_DECLARE_METATYPE(GuiMessage)

class TestGuiQueue : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void burst_is_applied_in_order_within_one_poll();
    void unknown_kind_is_dropped_and_the_rest_handled();
    void failing_action_rearms_and_keeps_the_rest();
    void no_poll_after_force_close();
    void each_kind_reaches_its_window_operation_data();
    void each_kind_reaches_its_window_operation();
    void settings_not_saved_shows_the_warning();
    void toggle_protection_leaves_an_inactive_window_alone();
    void live_reports_and_locks_reach_the_signal_history();
    void show_signal_chart_opens_the_chart();
    void poller_sleeps_while_the_queue_is_empty();
    void put_from_another_thread_wakes_the_poller();
    void unseen_live_reports_wait_until_the_window_is_shown();
    void live_reports_wake_while_they_matter_data();
    void live_reports_wake_while_they_matter();
    void waiting_reports_are_kept_in_order_as_far_as_the_history_reaches();

private:
    // Turns protection on the way a user does, by naming a device and using the toggle. The toggle
    // flips the state, so this expects a window that is still inactive.
    void activate()
    {
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
        _window->_toggle_protection();
        QVERIFY(_window->is_active);
    }
    // Throws away what is queued without handling it. Both init and cleanup call it, so a test
    // that leaves messages behind, as the force_close one may, does not pass them on.
    void drain()
    {
        while (gui_queue.take()) {
        }
    }

    // Becomes null when the window is deleted elsewhere, as after force_close; the delete in
    // cleanup then does nothing.
    QPointer<gui::ProximityGUI> _window;
    // How often the window called its stop callback, the second one passed in init.
    int _stops = 0;
};

void TestGuiQueue::init()
{
    drain();
    _stops = 0;
    _window = new gui::ProximityGUI([](const korvane::Settings&) {}, [this] { ++_stops; }, [] {});
    app_gui.store(_window.data());
}

void TestGuiQueue::cleanup()
{
    // Cleared before the delete, so that the global never points to a destroyed window.
    app_gui.store(nullptr);
    delete _window.data();
    drain();
}

void TestGuiQueue::burst_is_applied_in_order_within_one_poll()
{
    activate();
    for (int i = 0; i < 20; ++i)
        gui_queue.put({gui_message::update_live_status, LiveStatus{-60.0 - i, -60 - i, false}});
    process_gui_queue();
    QVERIFY(!gui_queue.take());
    // The last message has i = 19, so -60 - 19 = -79 for both values: the newest report is the one
    // left showing.
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -79.0 dBm  │  Live: -79 dBm"));
    // Handling a burst must leave the poller armed for the next message.
    QVERIFY(gui_polling_scheduled());
}

void TestGuiQueue::unknown_kind_is_dropped_and_the_rest_handled()
{
    // A value that names no kind.
    gui_queue.put({static_cast<GuiMessageKind>(1000), QString()});
    // Queued behind the unknown kind, so its two devices show up only if the drop did not end the
    // poll.
    gui_queue.put({gui_message::update_devices, QStringList{QStringLiteral("A"), QStringLiteral("B")}});
    process_gui_queue();
    QCOMPARE(ui::device_combo(*_window)->count(), 2);
    QVERIFY(!gui_queue.take());
}

void TestGuiQueue::failing_action_rearms_and_keeps_the_rest()
{
    // A payload that does not fit its kind makes the action fail.
    gui_queue.put({gui_message::update_devices, LiveStatus{}});
    gui_queue.put({gui_message::update_devices, QStringList{QStringLiteral("A")}});
    process_gui_queue();
    // The failure ends this poll but not the polling.
    QVERIFY(gui_polling_scheduled());
    QCOMPARE(ui::device_combo(*_window)->count(), 1);
    // The count alone would not tell: the placeholder and the list with only "A" both have one
    // entry. The text shows that the second message has not been applied yet.
    QCOMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("<Wybierz lub skanuj>"));
    // The next poll goes on with the message that was kept; the failing one is gone and does not
    // fail again.
    process_gui_queue();
    QCOMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("A"));
}

void TestGuiQueue::no_poll_after_force_close()
{
    gui_queue.put({gui_message::force_close, {}});
    gui_queue.put({gui_message::update_devices, QStringList{QStringLiteral("A")}});
    process_gui_queue();
    // Checked right after the call: the poller must not be armed again while the window is on its
    // way out.
    QVERIFY(!gui_polling_scheduled());
    // The window goes away through the event loop, so this waits until the QPointer turns null.
    QTRY_VERIFY(_window.isNull());
    QVERIFY(!app_gui.load());
    // The message behind force_close was not handed to the closing window.
    QVERIFY(gui_queue.take().has_value());
}

void TestGuiQueue::each_kind_reaches_its_window_operation_data()
{
    QTest::addColumn<GuiMessage>("message");
    // The label that shows it, and what it shows.
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("shown");
    // Every row starts with protection on. Toggling and a failed start end it; a lost scan, a
    // failed lock, a failed device scan and the locked status leave it on.
    QTest::addColumn<bool>("active_after");

    const QString status = QStringLiteral("lbl_live_rssi");
    QTest::newRow("update_live_status locked")
        << GuiMessage{gui_message::update_live_status, LiveStatus{0, 0, true}} << status
        << "🔴  ZABLOKOWANE!  (Czekam na sygnał)" << true;
    QTest::newRow("toggle_protection") << GuiMessage{gui_message::toggle_protection, {}} << status << "●  Zatrzymano"
                                       << false;
    QTest::newRow("protection_failed") << GuiMessage{gui_message::protection_failed, QStringLiteral("No adapter")}
                                       << status << "⚠  Bluetooth: No adapter" << false;
    QTest::newRow("scan_lost") << GuiMessage{gui_message::scan_lost, QStringLiteral("Adapter gone")} << status
                               << "⚠  Bluetooth: Adapter gone" << true;
    QTest::newRow("lock_failed") << GuiMessage{gui_message::lock_failed, {}} << "lbl_lock_failed"
                                 << "⚠  Blokada nie powiodła się (14:32)" << true;
    QTest::newRow("device_scan_failed") << GuiMessage{gui_message::device_scan_failed, QStringLiteral("No adapter")}
                                        << "lbl_device_note" << "⚠  Bluetooth: No adapter" << true;
}

void TestGuiQueue::each_kind_reaches_its_window_operation()
{
    QFETCH(GuiMessage, message);
    QFETCH(QString, label);
    QFETCH(QString, shown);
    QFETCH(bool, active_after);

    // A fixed clock makes the lock_failed text predictable: 14:32:59 shows as 14:32, with the
    // seconds cut off and not rounded up. It is set before the message is handled, when the text
    // is made.
    _window->wall_clock = [] { return QDateTime(QDate(2026, 12, 21), QTime(14, 32, 59)); };
    activate();
    gui_queue.put(message);
    process_gui_queue();
    // The label is looked up by its object name, which is what the rows carry.
    QCOMPARE(test::child<QLabel>(*_window, qPrintable(label))->text(), shown);
    QCOMPARE(_window->is_active, active_after);
}

void TestGuiQueue::settings_not_saved_shows_the_warning()
{
    activate();
    gui_queue.put({gui_message::settings_not_saved, {}});
    process_gui_queue();
    QCOMPARE(ui::lbl_save_warning(*_window)->text(), QStringLiteral("⚠  Nie udało się zapisać ustawień"));
    QVERIFY(_window->is_active);
}

// The message can only stop protection, whereas the window's own toggle flips it. With protection
// off, nothing may change: neither the state, nor the label, nor the count of stop calls.
void TestGuiQueue::toggle_protection_leaves_an_inactive_window_alone()
{
    const QString before = ui::lbl_live_rssi(*_window)->text();
    gui_queue.put({gui_message::toggle_protection, {}});
    process_gui_queue();
    QVERIFY(!_window->is_active);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), before);
    QCOMPARE(_stops, 0);
}

void TestGuiQueue::live_reports_and_locks_reach_the_signal_history()
{
    activate();
    gui_queue.put({gui_message::update_live_status, LiveStatus{-61.5, -64, false, 500.0, -72.0}});
    gui_queue.put({gui_message::update_live_status, LiveStatus{0, 0, true, 501.0, 0.0, false}});
    // The last field tells the two locks apart: false for the one at 501.0, true for the dead loop
    // at 509.0.
    gui_queue.put({gui_message::update_live_status, LiveStatus{0, 0, true, 509.0, 0.0, true}});
    process_gui_queue();
    // The status line behaves as before: the last message shows.
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));

    const auto& samples = _window->signal_history().samples();
    // Only the report becomes a sample; the zero strengths in the two lock messages must not
    // appear as readings.
    QCOMPARE(samples.size(), std::size_t(1));
    QCOMPARE(samples.front().at, 500.0);
    QCOMPARE(samples.front().smoothed, -61.5);
    QCOMPARE(samples.front().current, -64);
    QCOMPARE(samples.front().threshold, -72.0);
    const auto& locks = _window->signal_history().locks();
    QCOMPARE(locks.size(), std::size_t(2));
    QCOMPARE(locks[0].at, 501.0);
    QVERIFY(!locks[0].dead_loop);
    QCOMPARE(locks[1].at, 509.0);
    QVERIFY(locks[1].dead_loop);
}

void TestGuiQueue::show_signal_chart_opens_the_chart()
{
    // Protection is off here: the chart opens without it.
    gui_queue.put({gui_message::show_signal_chart, {}});
    process_gui_queue();
    QVERIFY(ui::signal_chart());
    QVERIFY(ui::signal_chart()->isVisible());
}

namespace {

// Timers of the application's own that would wake the process.
QList<QTimer*> running_timers()
{
    QList<QTimer*> running;
    // findChildren searches the whole tree below the application object. Timers that belong to a
    // window outside that tree are not counted.
    for (QTimer* timer : QCoreApplication::instance()->findChildren<QTimer*>()) {
        if (timer->isActive())
            running.append(timer);
    }
    return running;
}

} // namespace

void TestGuiQueue::poller_sleeps_while_the_queue_is_empty()
{
    start_gui_polling();
    // Starting leaves a timer active, so the empty list further down shows that it stopped and not
    // that it never ran.
    QVERIFY(!running_timers().isEmpty());
    gui_queue.put({gui_message::update_devices, QStringList{QStringLiteral("A")}});
    QTRY_COMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("A"));
    QTRY_VERIFY(running_timers().isEmpty());
    // Asleep still counts as scheduled: no timer runs, but the next message will be picked up.
    QVERIFY(gui_polling_scheduled());
}

void TestGuiQueue::put_from_another_thread_wakes_the_poller()
{
    // One poll over the empty queue puts the poller to sleep, so that only the put below can wake
    // it.
    process_gui_queue();
    QVERIFY(running_timers().isEmpty());
    std::thread putter(
        [] { gui_queue.put({gui_message::update_devices, QStringList{QStringLiteral("A"), QStringLiteral("B")}}); });
    // After the join the message is certainly queued; the wait that follows runs the event loop in
    // which the poller wakes.
    putter.join();
    QTRY_COMPARE(ui::device_combo(*_window)->count(), 2);
    QVERIFY(!gui_queue.take());
    QTRY_VERIFY(running_timers().isEmpty());
}

namespace {

// Queues one report from a thread of its own and waits for that thread, so that successive calls
// queue in call order. The smoothed value equals rssi, which lets the status line be worked out
// from the argument.
void put_live_report_from_another_thread(double at, int rssi)
{
    std::thread putter([=] { gui_queue.put_live_report(LiveStatus{double(rssi), rssi, false, at, -70.0}); });
    putter.join();
}

} // namespace

// The window stays hidden until show is called below. The first report is polled by hand; the next
// two must stay in the queue, and showing the window must deliver both, in order and without a
// further report.
void TestGuiQueue::unseen_live_reports_wait_until_the_window_is_shown()
{
    activate();
    gui_queue.put_live_report(LiveStatus{-60.0, -60, false, 1.0, -70.0});
    process_gui_queue();
    // The first report's own wake-up comes and goes.
    QCoreApplication::processEvents();
    QTRY_VERIFY(running_timers().isEmpty());
    put_live_report_from_another_thread(2.0, -61);
    put_live_report_from_another_thread(3.0, -62);
    // No wake-up was posted: nothing ran, nothing is due.
    QCoreApplication::processEvents();
    QVERIFY(running_timers().isEmpty());
    // Still the one sample from the poll by hand: the reports at 2.0 and 3.0 have not reached the
    // window.
    QCOMPARE(_window->signal_history().samples().size(), std::size_t(1));
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -60.0 dBm  │  Live: -60 dBm"));

    _window->show();
    QCoreApplication::processEvents();
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -62.0 dBm  │  Live: -62 dBm"));
    // Waiting loses nothing here: the label shows the newest report, while the history has all
    // three.
    QCOMPARE(_window->signal_history().samples().size(), std::size_t(3));
    QCOMPARE(_window->signal_history().samples().back().at, 3.0);
    // Shown, each report wakes the poller again.
    put_live_report_from_another_thread(4.0, -63);
    QTRY_COMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -63.0 dBm  │  Live: -63 dBm"));
}

// Each row is one reason for a report to wake the poller. Except in the first, the window itself
// is never shown.
void TestGuiQueue::live_reports_wake_while_they_matter_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("window shown") << "shown";
    QTest::newRow("chart open") << "chart";
    // The next report ends the problem, which the tray shows.
    QTest::newRow("scan lost") << "scan_lost";
    QTest::newRow("protection off") << "inactive";
}

void TestGuiQueue::live_reports_wake_while_they_matter()
{
    QFETCH(QString, situation);
    if (situation != QLatin1String("inactive"))
        activate();
    if (situation == QLatin1String("shown"))
        _window->show();
    if (situation == QLatin1String("chart"))
        _window->show_signal_chart();
    // Times the chart keeps in its minute.
    const double now = monotonic_seconds();
    // Queued ahead of scan_lost, because a report ends that problem; the other way round it would
    // be over before the report under test.
    gui_queue.put_live_report(LiveStatus{-60.0, -60, false, now, -70.0});
    if (situation == QLatin1String("scan_lost"))
        gui_queue.put({gui_message::scan_lost, QStringLiteral("Adapter gone")});
    process_gui_queue();
    QCoreApplication::processEvents();
    QTRY_VERIFY(running_timers().isEmpty());
    put_live_report_from_another_thread(now + 0.2, -61);
    // Nothing polls by hand after the second report, so a second sample can come only from a
    // wake-up.
    QTRY_COMPARE(_window->signal_history().samples().size(), std::size_t(2));
}

void TestGuiQueue::waiting_reports_are_kept_in_order_as_far_as_the_history_reaches()
{
    GuiQueue queue;
    int wakes = 0;
    queue.set_wake([&wakes] { ++wakes; });
    // From here on put_live_report queues without calling the wake function, until the flag is
    // cleared below.
    queue.set_live_reports_wait(true);
    const auto report_at = [&queue](double at) { queue.put_live_report(LiveStatus{-60.0, -60, false, at, -70.0}); };
    // Empties the queue and returns the times in the order taken. Each message in this test
    // carries a LiveStatus; std::get would throw on another payload.
    const auto taken_times = [&queue] {
        QList<double> times;
        while (auto message = queue.take())
            times.append(std::get<LiveStatus>(message->payload).at);
        return times;
    };

    // An hour hidden at one report a second: the last minute waits.
    for (int second = 0; second < 3600; ++second)
        report_at(second);
    QCOMPARE(wakes, 0);
    const QList<double> last_minute = taken_times();
    // Both ends count: 3539 to 3599 is 60 seconds and therefore 61 reports.
    QCOMPARE(last_minute.size(), 61);
    QCOMPARE(last_minute.front(), 3539.0);
    QCOMPARE(last_minute.back(), 3599.0);

    // A flood within one second: as many as the history holds.
    for (std::size_t index = 0; index < WAITING_REPORTS_MAX + 500; ++index)
        report_at(5000.0 + double(index) / 1e5);
    // These are 10 µs apart, so age removes none of them; the surplus of 500 goes by the limit on
    // their number.
    QCOMPARE(qsizetype(taken_times().size()), qsizetype(WAITING_REPORTS_MAX));

    // A lock wakes at once and is never let go; the reports around it keep their order.
    report_at(6000.0);
    // Queued with put, not put_live_report, so the waiting flag does not hold back its wake-up.
    queue.put({gui_message::update_live_status, LiveStatus{0, 0, true, 6001.0}});
    QCOMPARE(wakes, 1);
    // This is 200 seconds after the report at 6000.0, far beyond the minute kept above, yet that
    // report stays because a lock stands behind it.
    report_at(6200.0);
    QCOMPARE(taken_times(), (QList<double>{6000.0, 6001.0, 6200.0}));

    // Seen again, each report that finds the queue empty wakes.
    queue.set_live_reports_wait(false);
    report_at(7000.0);
    report_at(7001.0);
    // Only the report at 7000.0 adds a wake-up, from 1 to 2; the one at 7001.0 finds it still
    // queued. Once the queue is emptied, the report at 7002.0 brings the third.
    QCOMPARE(wakes, 2);
    QCOMPARE(taken_times().size(), 2);
    report_at(7002.0);
    QCOMPARE(wakes, 3);
}

QTEST_MAIN(TestGuiQueue)
#include "tst_gui_queue.moc"
