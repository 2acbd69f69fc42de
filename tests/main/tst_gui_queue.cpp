#include "gui/proximity_gui.h"
#include "main/globals.h"
#include "main/gui_poller.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace korvane;
namespace ui = korvane::test::ui;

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

private:
    void activate()
    {
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
        _window->_toggle_protection();
        QVERIFY(_window->is_active);
    }
    void drain()
    {
        while (gui_queue.take()) {
        }
    }

    QPointer<gui::ProximityGUI> _window;
    int _stops = 0;
};

void TestGuiQueue::init()
{
    drain();
    _stops = 0;
    _window = new gui::ProximityGUI([](const QString&, int, double) {}, [this] { ++_stops; }, [] {});
    app_gui.store(_window.data());
}

void TestGuiQueue::cleanup()
{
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
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -79.0 dBm  │  Live: -79 dBm"));
    QVERIFY(gui_polling_scheduled());
}

void TestGuiQueue::unknown_kind_is_dropped_and_the_rest_handled()
{
    // A value that names no kind.
    gui_queue.put({static_cast<GuiMessageKind>(1000), QString()});
    gui_queue.put({gui_message::update_devices, QStringList{"A", "B"}});
    process_gui_queue();
    QCOMPARE(ui::device_combo(*_window)->count(), 2);
    QVERIFY(!gui_queue.take());
}

void TestGuiQueue::failing_action_rearms_and_keeps_the_rest()
{
    // A payload that does not fit its kind makes the action fail.
    gui_queue.put({gui_message::update_devices, LiveStatus{}});
    gui_queue.put({gui_message::update_devices, QStringList{"A"}});
    process_gui_queue();
    QVERIFY(gui_polling_scheduled());
    QCOMPARE(ui::device_combo(*_window)->count(), 1);
    QCOMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("<Wybierz lub skanuj>"));
    process_gui_queue();
    QCOMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("A"));
}

void TestGuiQueue::no_poll_after_force_close()
{
    gui_queue.put({gui_message::force_close, {}});
    gui_queue.put({gui_message::update_devices, QStringList{"A"}});
    process_gui_queue();
    QVERIFY(!gui_polling_scheduled());
    QTRY_VERIFY(_window.isNull());
    QVERIFY(!app_gui.load());
    // The message behind force_close was not handed to the closing window.
    QVERIFY(gui_queue.take().has_value());
}

void TestGuiQueue::each_kind_reaches_its_window_operation_data()
{
    QTest::addColumn<GuiMessage>("message");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("active_after");

    QTest::newRow("update_live_status locked")
        << GuiMessage{gui_message::update_live_status, LiveStatus{0, 0, true}}
        << "🔴  ZABLOKOWANE!  (Czekam na sygnał)" << true;
    QTest::newRow("toggle_protection") << GuiMessage{gui_message::toggle_protection, {}} << "●  Zatrzymano" << false;
    QTest::newRow("protection_failed") << GuiMessage{gui_message::protection_failed, QStringLiteral("No adapter")}
                                       << "⚠  Bluetooth: No adapter" << false;
    QTest::newRow("scan_lost") << GuiMessage{gui_message::scan_lost, QStringLiteral("Adapter gone")}
                               << "⚠  Bluetooth: Adapter gone" << true;
    QTest::newRow("lock_failed") << GuiMessage{gui_message::lock_failed, {}} << "⚠  Blokada nie powiodła się"
                                 << true;
}

void TestGuiQueue::each_kind_reaches_its_window_operation()
{
    QFETCH(GuiMessage, message);
    QFETCH(QString, status);
    QFETCH(bool, active_after);

    activate();
    gui_queue.put(message);
    process_gui_queue();
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), status);
    QCOMPARE(_window->is_active.load(), active_after);
}

void TestGuiQueue::settings_not_saved_shows_the_warning()
{
    activate();
    gui_queue.put({gui_message::settings_not_saved, {}});
    process_gui_queue();
    QCOMPARE(ui::lbl_save_warning(*_window)->text(), QStringLiteral("⚠  Nie udało się zapisać ustawień"));
    QVERIFY(_window->is_active);
}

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
    gui_queue.put({gui_message::update_live_status, LiveStatus{0, 0, true, 509.0, 0.0, true}});
    process_gui_queue();
    // The status line behaves as before: the last message shows.
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));

    const auto& samples = _window->signal_history().samples();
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
    QVERIFY(!running_timers().isEmpty());
    gui_queue.put({gui_message::update_devices, QStringList{"A"}});
    QTRY_COMPARE(ui::device_combo(*_window)->itemText(0), QStringLiteral("A"));
    QTRY_VERIFY(running_timers().isEmpty());
    QVERIFY(gui_polling_scheduled());
}

void TestGuiQueue::put_from_another_thread_wakes_the_poller()
{
    process_gui_queue();
    QVERIFY(running_timers().isEmpty());
    std::thread putter([] { gui_queue.put({gui_message::update_devices, QStringList{"A", "B"}}); });
    putter.join();
    QTRY_COMPARE(ui::device_combo(*_window)->count(), 2);
    QVERIFY(!gui_queue.take());
    QTRY_VERIFY(running_timers().isEmpty());
}

QTEST_MAIN(TestGuiQueue)
#include "tst_gui_queue.moc"
