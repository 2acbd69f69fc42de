/*
 * Checks the tray icon, its menu and its notifications against the real main window, with the
 * notification server and the screensaver mocked on a private session bus. Menu items such as
 * show, stop and pause, and the events the tests inject, put messages into gui_queue; the window
 * acts on them when a test calls process_gui_queue(), so state can be compared before and after
 * that step. init() builds a window and an icon for the test, and cleanup() takes them down and
 * empties the state that outlives them: app_gui, scanner, gui_queue, the loop and the recorded
 * calls. The bus, the folders and the log sink are set up once for the whole run.
 */
#include "main/desktop/tray.h"

#include "ble_scanner/proximity_scanner.h"
#include "common/log.h"
#include "gui/about_dialog.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "main/command_line.h"
#include "main/controllers/close_policy.h"
#include "main/controllers/problem_notification.h"
#include "main/controllers/protection.h"
#include "main/desktop/config_file.h"
#include "main/desktop/tray_host.h"
#include "main/gui_poller.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"
#include "support/failure_text.h"
#include "support/gui_widgets.h"
#include "support/private_bus.h"
#include "system_controller/lock_fixture.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QTimerEvent>
#include <QtTest>

#include <memory>
#include <optional>

using namespace korvane;
namespace ui = korvane::test::ui;

namespace {

// Tests compare label texts whole, so the symbols and the double spaces in these strings count.
const QString ACTIVATE_TEXT = QStringLiteral("🛡  Aktywuj Ochronę");
const QString STOPPED_STATUS = QStringLiteral("●  Zatrzymano");
const QString LOCKED_STATUS = QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");
// The disc that create_tray_image() draws when there is no readable logo.png.
const QColor DISC_BLUE{0, 150, 255};
// Fill of the logos the tests make. A pixel that still has this colour was not painted over by a
// badge.
const QColor LOGO_RED{200, 0, 0};
// Badge colour of the problem look. It differs from LOGO_RED, so a red badge can be told from the
// red picture under it.
const QColor MARK_RED{0xef, 0x44, 0x44};
const QString NOTIFICATIONS = QStringLiteral("org.freedesktop.Notifications");
const QString NOTIFICATIONS_PATH = QStringLiteral("/org/freedesktop/Notifications");
// The control interface of python-dbusmock, through which the mocks are told to forget calls or to
// emit signals.
const QString MOCK_INTERFACE = QStringLiteral("org.freedesktop.DBus.Mock");
// The error text carried by the injected scan_lost and protection_failed messages; tool tips and
// notifications show it after "Bluetooth: ".
const QString BLUEZ_GONE = QStringLiteral("usługa BlueZ nie działa");
// Same order as MenuItem: the bold-font check looks texts up here by the enum's values.
const QStringList MENU_TEXTS{QStringLiteral("Pokaż panel"),          QStringLiteral("Zatrzymaj ochronę"),
                             QStringLiteral("Zablokuj teraz"),       QStringLiteral("Wstrzymaj na 15 minut"),
                             QStringLiteral("Wstrzymaj na godzinę"), QStringLiteral("Wznów ochronę"),
                             QStringLiteral("Wykres sygnału"),       QStringLiteral("Pokaż dziennik"),
                             QStringLiteral("O programie"),          QStringLiteral("Wyjdź")};
// Positions in the menu's action list, counted from 0, so exit_item is 9. A new menu item has to
// be added at the same place here, in MENU_TEXTS and in the enabled lists of
// menu_items_fit_the_state_data().
enum MenuItem {
    show_item,
    stop_item,
    lock_item,
    pause_short_item,
    pause_long_item,
    resume_item,
    chart_item,
    log_item,
    about_item,
    exit_item
};
// How a pause ends with protection going on.
enum class Resume { time_up, tray_item, window_button };

// State of logo.png when the tray picture is made: absent, a valid 48 by 48 image, or a file whose
// bytes are no image.
enum class LogoFile { missing, picture, broken };

using Kinds = QList<GuiMessageKind>;

// Empties the queue and returns the kinds in the order they were put in. The messages are consumed
// and their payloads dropped, so a process_gui_queue() right after this has nothing to deliver.
Kinds kinds_queued()
{
    Kinds kinds;
    while (auto message = gui_queue.take())
        kinds << message->kind;
    return kinds;
}

// Stands in for the desktop's handler of local files.
class FileOpener : public QObject {
    Q_OBJECT

public:
    // URLs in the order they were asked for, so a second unwanted opening would show up in a
    // comparison.
    QList<QUrl> opened;

public slots:
    // Called by its name, which log_item_opens_the_log_file() gives to QDesktopServices as the
    // string "open". It has to stay a slot of that name taking one QUrl.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// Lets the enum travel through a test data column, where values are kept as QVariant.
Q_DECLARE_METATYPE(LogoFile)
Q_DECLARE_METATYPE(Resume)

// What happens to the window, as the GUI queue brings it.
enum class Event { scan_lost, lock_failed, start_failed, locked, live_report, shared_name, shared_name_over, paused };
Q_DECLARE_METATYPE(Event)
Q_DECLARE_METATYPE(gui::ProtectionState::Look)

// The tray icon and menu against the real main window and protection control,
// with the GUI queue drained by hand. The offscreen platform has no tray.
class TestTray : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menu_items_in_order_with_show_as_default();
    void menu_items_fit_the_state_data();
    void menu_items_fit_the_state();
    void lock_now_locks_with_its_own_reason();
    void chart_item_opens_the_chart();
    void log_item_opens_the_log_file();
    void about_item_tells_the_version_licence_and_files();
    void pause_resumes_with_the_same_settings_data();
    void pause_resumes_with_the_same_settings();
    void stop_or_start_ends_the_pause_data();
    void stop_or_start_ends_the_pause();
    void hold_reads_as_a_pause_until_it_ends_data();
    void hold_reads_as_a_pause_until_it_ends();
    void state_images_data();
    void state_images();
    void icon_is_drawn_for_each_tray_size();
    void icon_and_tool_tip_follow_the_state_data();
    void icon_and_tool_tip_follow_the_state();
    void problem_lasts_until_it_is_over_data();
    void problem_lasts_until_it_is_over();
    void notification_for_a_problem_while_hidden_data();
    void notification_for_a_problem_while_hidden();
    void one_notification_per_episode();
    void notification_shows_an_error_as_text();
    void activating_the_icon_shows_the_window_data();
    void activating_the_icon_shows_the_window();
    void stop_while_active_switches_protection_off_through_the_queue();
    void stop_while_inactive_changes_nothing();
    void close_hides_and_protection_goes_on();
    void show_brings_back_the_same_window();
    void exit_stops_tray_protection_and_loop_then_destroys_the_window();
    void tray_image_data();
    void tray_image();
    void without_tray_close_minimizes_while_protecting();
    void without_tray_close_ends_the_program_while_idle();
    void tray_that_comes_later_makes_close_hide_data();
    void tray_that_comes_later_makes_close_hide();
    void tray_that_goes_puts_the_window_back_in_reach_data();
    void tray_that_goes_puts_the_window_back_in_reach();
    void status_notifier_watcher_coming_and_going_is_noticed();

private:
    void start_protection();
    // Protection stopped, the loop stopping and the window's destruction queued.
    void expect_exit_steps_after_tray();
    QAction* menu_item(int index) const;
    void happen(Event event);
    void write_logo();
    // The window paused by the tray's item, at 13:50 by its wall clock.
    void pause_from_tray(MenuItem item);
    // The Notify calls the mocked notification server has had: (summary, body) each.
    QList<QStringList> notifications();

    // Carries the mocked notification daemon and GNOME screensaver, so locks and notifications can
    // be counted from the calls the mocks recorded.
    korvane::test::PrivateBus _session{korvane::test::PrivateBus::Role::Session};
    // The current directory for the run, so the config.json that a start writes lands here. The
    // tests put their log files here as well.
    QTemporaryDir _working_dir;
    // Where logo.png is looked up. It holds none unless a test writes one, and cleanup() removes
    // it again.
    QTemporaryDir _resources;
    QString _previous_dir;
    // Turns null when the window is destroyed, whoever destroys it. The exit tests wait for that,
    // and cleanup() can delete through it whether or not the window is gone.
    QPointer<gui::ProximityGUI> _window;
    // Owned by the test: made in init(), deleted in cleanup(). It is not the icon that tray_icon()
    // returns, which comes from setup_tray() and on_tray_host_changed().
    QSystemTrayIcon* _icon = nullptr;
    // The loop, for the tests that lock or exit.
    std::optional<LoopThread> _loop_thread;
    // Guards _log, because the sink may be called on the loop's thread while the test reads the
    // lines.
    QMutex _log_mutex;
    // Lines logged since the last clear_log(); reach it through logged() and clear_log(), which
    // take the mutex.
    QStringList _log;

    // Returns a copy made under the lock, so the caller can search it while the sink goes on
    // adding lines.
    QStringList logged()
    {
        QMutexLocker lock(&_log_mutex);
        return _log;
    }
    // Called just before the step under test, so that a comparison with the whole log covers that
    // step's lines and no earlier ones.
    void clear_log()
    {
        QMutexLocker lock(&_log_mutex);
        _log.clear();
    }
};

// Sets up what the tests share. An empty optional from the bus helpers means success; otherwise
// the value holds the error, which QCOMPARE then reports as a failure.
void TestTray::initTestCase()
{
    // The bus has to be running before the two mocks below, which take their names on it.
    QCOMPARE(_session.start(), std::nullopt);
    QCOMPARE(_session.start_template(QStringLiteral("notification_daemon"), NOTIFICATIONS), std::nullopt);
    // This mock confirms a lock, which lets lock_now_locks_with_its_own_reason() get as far as the
    // locked status.
    QCOMPARE(test::start_screensaver(_session, test::gnome_screensaver, test::LockAnswer::Confirms), std::nullopt);
    QVERIFY(_working_dir.isValid());
    QVERIFY(_resources.isValid());
    // Starting protection writes config.json into the working directory.
    _previous_dir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(_working_dir.path()));
    // Set before init() makes the first icon, whose picture is looked up in this folder.
    gui::set_resource_dir(_resources.path());
    set_log_sink([this](const QString& line) {
        QMutexLocker lock(&_log_mutex);
        _log << line;
    });
}

// Wires a new window to the protection and tray functions and makes the icon last, when the window
// and its callbacks are in place. Runs before every test and, for tests with data, before every
// row.
void TestTray::init()
{
    _window = new gui::ProximityGUI(on_start_protection, on_stop_protection, [] {});
    // Keeps app_gui from pointing to a dead window, whichever way the window ends: by the
    // force_close message or by the delete in cleanup().
    connect(_window, &QObject::destroyed, [] { app_gui.store(nullptr); });
    app_gui.store(_window);
    _window->apply_settings(Settings{QStringLiteral("Telefon Ani")});
    // Closing hides the window here. Tests that call setup_tray(choose_close_policy) get a close
    // that depends on the tray being there.
    _window->on_hide_callback = hide_window_to_tray;
    _window->pause_callback = on_pause_protection;
    _window->resume_callback = on_resume_protection;
    // A fixed clock makes the end times in the texts exact. From 13:50:20, a pause of 15 minutes
    // reads 14:05, one of an hour 14:50, and a hold of 5 minutes 13:55. The timers themselves
    // still count real time.
    _window->wall_clock = [] { return QDateTime(QDate(2026, 12, 21), QTime(13, 50, 20)); };
    _window->on_problem_began = notify_problem_if_hidden;
    _window->show();
    // Visibility is what decides between hiding, minimizing and notifying, so the tests start from
    // a window that is really on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(_window));
    _icon = make_tray_icon();
    // What the window's own pictures logged is not the tray's.
    clear_log();
}

// Runs after a failed test too, so it has to cope with what such a test left behind: a window
// already destroyed, messages still queued, protection running, a loop or none.
void TestTray::cleanup()
{
    delete _icon;
    // The icon setup_tray() made, whether a tray took it or not.
    qDeleteAll(QCoreApplication::instance()->findChildren<QSystemTrayIcon*>(Qt::FindDirectChildrenOnly));
    // Null after the exit tests, where the queue has destroyed the window already; deleting null
    // does nothing.
    delete _window.data();
    app_gui.store(nullptr);
    // With no window a drain only disarms the poller a test's process_gui_queue() armed; armed, it would drain the
    // next test's queue by itself on the first put, once its last drain is older than the poll interval.
    process_gui_queue();
    kinds_queued();
    // The scanner is global and outlives the window, so protection has to be ended here or the
    // next test would begin with a scanner running.
    on_stop_protection();
    // notifications() returns the calls recorded since the last clearing, and the tests compare
    // their exact number.
    QCOMPARE(_session.call(NOTIFICATIONS, NOTIFICATIONS_PATH, MOCK_INTERFACE, QStringLiteral("ClearCalls"), {}),
             std::nullopt);
    // A loop that does not stop fails the test here. Tests that never started one have an empty
    // optional and pass.
    QVERIFY(!_loop_thread || _loop_thread->stop());
    _loop_thread.reset();
    // A logo left behind would change the next test's tray picture, and a leftover config.json
    // would fail stop_while_inactive_changes_nothing(). Removing a file that does not exist just
    // returns false.
    QFile::remove(_resources.filePath(QStringLiteral("logo.png")));
    QFile::remove(_working_dir.filePath(QStringLiteral("config.json")));
}

// Flips the window's switch, so call it with protection off: with protection on it would stop it.
// The QVERIFYs mark the test as failed but return from this helper alone, not from the test that
// called it.
void TestTray::start_protection()
{
    _window->_toggle_protection();
    QVERIFY(_window->is_active);
    QVERIFY(scanner.load());
}

// Shared by the exits from the tray menu and from the window's close. Protection must be off and
// the loop told to stop at once, while the window still stands with its force_close message
// waiting. It needs a running loop, so callers start _loop_thread first.
void TestTray::expect_exit_steps_after_tray()
{
    QVERIFY(!scanner.load());
    QVERIFY(async_loop());
    // A loop that was asked to stop takes no more work, so a refused submit() is the sign of it
    // while async_loop() is still set.
    QVERIFY2(!async_loop()->submit([] {}), "the loop was not asked to stop");
    QVERIFY(_window);
    const auto message = gui_queue.take();
    QVERIFY(message);
    QCOMPARE(message->kind, gui_message::force_close);
    // force_close must be the one message waiting, so nothing queued after it could reach a window
    // that is gone.
    QVERIFY(!gui_queue.take());
    // Put back for the poll that destroys the window.
    gui_queue.put(*message);
}

// Looks the item up in _icon's own menu. For the icon that setup_tray() brings, go through
// tray_icon()'s menu instead, as the exit test does.
QAction* TestTray::menu_item(int index) const
{
    return _icon->contextMenu()->actions().at(index);
}

void TestTray::menu_items_in_order_with_show_as_default()
{
    // The tool tip has the program's name on the first line and the state on the second; later
    // tests compare the same two-line form.
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\nOchrona wyłączona"));
    QVERIFY(!_icon->icon().isNull());
    QMenu* menu = _icon->contextMenu();
    QVERIFY(menu);
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text();
    QCOMPARE(texts, MENU_TEXTS);
    QCOMPARE(menu->defaultAction(), menu_item(show_item));
    QVERIFY(menu_item(show_item)->font().bold());
    // Covers items 1 to 9, which relies on show_item being first and exit_item last in MenuItem.
    for (int item = stop_item; item <= exit_item; ++item)
        QVERIFY2(!menu_item(item)->font().bold(), qPrintable(MENU_TEXTS.at(item)));
}

// The show, lock, chart, about and exit items are enabled in every row. Stop stays enabled during
// a pause because it also ends the pause, and a stopped or failed start leaves the same items as
// idle does.
void TestTray::menu_items_fit_the_state_data()
{
    // Names the steps the test takes to reach the state; a new name needs its own branch there,
    // and one that starts idle has to be listed in the first condition.
    QTest::addColumn<QString>("state");
    // Enabled: show, stop, lock, pause 15 min, pause 1 h, resume, chart, log, about, exit.
    QTest::addColumn<QList<bool>>("enabled");
    QTest::newRow("idle") << "idle" << QList<bool>{true, false, true, false, false, false, true, false, true, true};
    QTest::newRow("protecting") << "protecting"
                                << QList<bool>{true, true, true, true, true, false, true, false, true, true};
    QTest::newRow("paused") << "paused" << QList<bool>{true, true, true, false, false, true, true, false, true, true};
    QTest::newRow("stopped") << "stopped" << QList<bool>{true, false, true, false, false, false, true, false, true, true};
    QTest::newRow("start failed") << "start failed"
                                  << QList<bool>{true, false, true, false, false, false, true, false, true, true};
    QTest::newRow("idle, with a log file")
        << "log file" << QList<bool>{true, false, true, false, false, false, true, true, true, true};
}

// Brings the window into the named state and reads the enabled flags in menu order.
void TestTray::menu_items_fit_the_state()
{
    QFETCH(QString, state);
    QFETCH(QList<bool>, enabled);
    // Both idle rows skip the start; paused, stopped and start failed are all reached from running
    // protection.
    if (state != QLatin1String("idle") && state != QLatin1String("log file"))
        start_protection();
    if (state == QLatin1String("paused"))
        pause_from_tray(pause_short_item);
    else if (state == QLatin1String("stopped"))
        _window->_toggle_protection();
    else if (state == QLatin1String("start failed"))
        happen(Event::start_failed);
    // The open log file is shared by the whole program, so it is closed even when a check below
    // fails and returns early. With no file open, as in the other rows, it still runs.
    const auto closed = qScopeGuard([] { close_log_file(); });
    if (state == QLatin1String("log file")) {
        // The icon was made before the file was opened, so its menu still has the log item
        // disabled at this point.
        QVERIFY(open_log_file(_working_dir.filePath(QStringLiteral("korvane.log"))));
        // The menu is brought up to date as it opens.
        emit _icon->contextMenu()->aboutToShow();
    }
    QList<bool> shown;
    for (QAction* action : _icon->contextMenu()->actions())
        shown << action->isEnabled();
    QCOMPARE(shown, enabled);
}

// The item does no more than queue show_signal_chart; the chart appears when the queue is
// processed.
void TestTray::chart_item_opens_the_chart()
{
    menu_item(chart_item)->trigger();
    QVERIFY(!ui::signal_chart());
    QCOMPARE(kinds_queued(), Kinds{gui_message::show_signal_chart});
    // kinds_queued() has already taken the item's own message, so a like one is put in for the
    // window to handle.
    gui_queue.put({gui_message::show_signal_chart, {}});
    process_gui_queue();
    QVERIFY(ui::signal_chart());
    QVERIFY(ui::signal_chart()->isVisible());
}

// Unlike the chart and about items, this one acts at once: the file is handed to the desktop
// without passing through the queue.
void TestTray::log_item_opens_the_log_file()
{
    // The test does not create the state folder itself, so opening the file has to work without it
    // being there.
    const QString file = _working_dir.filePath(QStringLiteral("state/korvane.log"));
    QVERIFY(open_log_file(file));
    const auto closed = qScopeGuard([] { close_log_file(); });
    FileOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    // The opener is a local object, so it must be unregistered before it goes. Scope guards run in
    // reverse order: this one first, then the opener is destroyed, then the log file is closed.
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    emit _icon->contextMenu()->aboutToShow();
    QVERIFY(menu_item(log_item)->isEnabled());
    menu_item(log_item)->trigger();
    QCOMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
}

// Takes the expected version from the program's own --version output, so a new release needs no
// change here.
void TestTray::about_item_tells_the_version_licence_and_files()
{
    const QString file = _working_dir.filePath(QStringLiteral("korvane.log"));
    QVERIFY(open_log_file(file));
    const auto closed = qScopeGuard([] { close_log_file(); });
    set_application_names();
    const QString printed = parse_command_line({QStringLiteral("korvane"), QStringLiteral("--version")}).text;
    QVERIFY2(printed.startsWith(QStringLiteral("korvane ")), qPrintable(printed));
    // Cuts the name off: a line such as "korvane 1.2.3" with its line end becomes "1.2.3".
    const QString version = printed.trimmed().section(u' ', 1);
    QVERIFY(!version.isEmpty());

    menu_item(about_item)->trigger();
    // Checks and empties the queue, so the loop below starts from nothing and puts its own two
    // requests.
    QCOMPARE(kinds_queued(), Kinds{gui_message::show_about});
    for (int asked = 0; asked < 2; ++asked) {
        gui_queue.put({gui_message::show_about, {}});
        process_gui_queue();
    }
    // One window, however often it is asked for.
    const auto abouts = _window->findChildren<gui::AboutDialog*>();
    QCOMPARE(abouts.size(), 1);
    QVERIFY(abouts.first()->isVisible());
    const QString text = abouts.first()->text();
    // Paths are compared in the platform's own separators, the form in which the dialog shows
    // them.
    for (const QString& told :
         {QStringLiteral("Korvane"), QStringLiteral("Wersja ") + version, QStringLiteral("GPL-3.0-or-later"),
          QStringLiteral("https://www.gnu.org/licenses/gpl-3.0.html"),
          QStringLiteral("Folder ustawień: ") + QDir::toNativeSeparators(absolute_settings_folder()),
          QStringLiteral("Plik dziennika: ") + QDir::toNativeSeparators(file)})
        QVERIFY2(text.contains(told), qPrintable(told + QStringLiteral(" not in:\n") + text));
    abouts.first()->close();
}

// Follows a lock from the menu to the mocked screensaver and back to the status label. The wait
// for the label uses a comma expression: QTRY_COMPARE evaluates it anew at each try, so the queue
// is drained before each reading and the outcome is caught whenever the loop reports it.
void TestTray::lock_now_locks_with_its_own_reason()
{
    start_protection();
    _loop_thread.emplace(std::chrono::seconds(5));
    // The loop comes up on its own thread, so async_loop() can still be null right after
    // emplace().
    QTRY_VERIFY(async_loop());
    QString error;
    // Counts the Lock calls the mock has recorded. A negative count means the question itself
    // failed, with the reason in error.
    const auto lock_calls = [&] {
        return test::mock_method_calls(_session, test::gnome_screensaver.service, test::gnome_screensaver.path,
                                       QStringLiteral("Lock"), &error);
    };
    // cleanup() clears the recorded calls of the notification mock, not of the screensaver, so the
    // test compares with the count from before instead of expecting exactly one.
    const int before = lock_calls();
    QVERIFY2(before >= 0, qPrintable(error));

    menu_item(lock_item)->trigger();

    QTRY_VERIFY(logged().contains(QStringLiteral("[Core] Blokada natywna z powodu: na żądanie z zasobnika")));
    // The outcome as every lock's: the locked status.
    QTRY_COMPARE((process_gui_queue(), ui::lbl_live_rssi(*_window)->text()), LOCKED_STATUS);
    QCOMPARE(lock_calls(), before + 1);
    // Locking the computer does not end protection.
    QVERIFY(_window->is_active);
}


// A click and a double click ask for the window. A right click has the menu to open, and a middle
// click means nothing, so neither may queue a message.
void TestTray::activating_the_icon_shows_the_window_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<Kinds>("queued");
    QTest::newRow("click") << QSystemTrayIcon::Trigger << Kinds{gui_message::deiconify};
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << Kinds{gui_message::deiconify};
    QTest::newRow("menu") << QSystemTrayIcon::Context << Kinds{};
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << Kinds{};
}

// Emits the signal by hand, as there is no tray to click in. What deiconify does to the window is
// covered by show_brings_back_the_same_window().
void TestTray::activating_the_icon_shows_the_window()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(Kinds, queued);
    emit _icon->activated(reason);
    QCOMPARE(kinds_queued(), queued);
}

// Triggering the item leaves window and scanner as they were; both change in process_gui_queue().
void TestTray::stop_while_active_switches_protection_off_through_the_queue()
{
    start_protection();
    menu_item(stop_item)->trigger();
    // Nothing changes until the GUI thread takes the message.
    QVERIFY(_window->is_active);
    QVERIFY(scanner.load());
    process_gui_queue();
    QVERIFY(!_window->is_active);
    QCOMPARE(ui::btn_toggle(*_window)->text(), ACTIVATE_TEXT);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), STOPPED_STATUS);
    QVERIFY(!scanner.load());
}

// A stop must not act as a toggle, which would switch protection on when it is off.
void TestTray::stop_while_inactive_changes_nothing()
{
    const QString button = ui::btn_toggle(*_window)->text();
    const QString status = ui::lbl_live_rssi(*_window)->text();
    menu_item(stop_item)->trigger();
    // This also takes whatever was queued, so the drain after it is a second check that the window
    // stays as it is.
    QVERIFY(kinds_queued().isEmpty());
    process_gui_queue();
    QVERIFY(!_window->is_active);
    QCOMPARE(ui::btn_toggle(*_window)->text(), button);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), status);
    // Starting protection writes this file, so its absence shows that no start happened.
    QVERIFY(!QFile::exists(_working_dir.filePath(QStringLiteral("config.json"))));
}

// With a tray, closing the window hides it and must leave protection alone.
void TestTray::close_hides_and_protection_goes_on()
{
    start_protection();
    const auto protecting = scanner.load();
    _window->close();
    QVERIFY(_window);
    QVERIFY(!_window->isVisible());
    QVERIFY(_window->is_active);
    // The same scanner object, not merely some scanner: protection was not stopped and started
    // again behind the close.
    QCOMPARE(scanner.load(), protecting);
    QCOMPARE(app_gui.load(), _window.data());
}

// The window must come back as it was left, with its state and its scanner, not as a newly made
// one.
void TestTray::show_brings_back_the_same_window()
{
    start_protection();
    const QString button = ui::btn_toggle(*_window)->text();
    _window->close();
    QVERIFY(!_window->isVisible());
    menu_item(show_item)->trigger();
    // Still hidden: the item has queued a message and the window has not yet seen it.
    QVERIFY(!_window->isVisible());
    process_gui_queue();
    QVERIFY(_window->isVisible());
    QCOMPARE(app_gui.load(), _window.data());
    QVERIFY(_window->is_active);
    QCOMPARE(ui::btn_toggle(*_window)->text(), button);
    QVERIFY(scanner.load());
}

// Follows the exit item through its two halves: tray, protection and loop end at once, the window
// when the queue is processed.
void TestTray::exit_stops_tray_protection_and_loop_then_destroys_the_window()
{
    // Started before the loop exists, so no Bluetooth scan runs.
    start_protection();
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop());
    setup_tray(choose_close_policy);
    // Tells the program by hand that a tray has come, which makes it create the icon on this
    // platform without one.
    on_tray_host_changed(true);
    const QPointer<QSystemTrayIcon> icon = tray_icon();
    QVERIFY(icon);

    // The item of the icon just made; menu_item() would trigger the one in _icon.
    icon->contextMenu()->actions().at(exit_item)->trigger();

    // tray_icon() is empty at once, while the object may live until the event loop deletes it.
    // Until then it must at least be hidden, and QTRY_VERIFY runs the event loop to let it go.
    QVERIFY(!tray_icon());
    QVERIFY(!icon || !icon->isVisible());
    QTRY_VERIFY(!icon);
    expect_exit_steps_after_tray();
    // The window's own state is left as it was; the program ends instead.
    QVERIFY(!_window || _window->is_active);
    process_gui_queue();
    // Processing force_close may leave the deletion to the event loop, which QTRY_VERIFY keeps
    // running while it waits.
    QTRY_VERIFY(!_window);
    QVERIFY(!app_gui.load());
}

// An empty prefix means that nothing may be logged. A missing logo is an ordinary case and stays
// silent, while one that cannot be read is reported.
void TestTray::tray_image_data()
{
    QTest::addColumn<LogoFile>("logo");
    QTest::addColumn<QString>("logged_prefix");
    QTest::newRow("no logo.png") << LogoFile::missing << QString();
    QTest::newRow("logo.png") << LogoFile::picture << QString();
    QTest::newRow("broken logo.png") << LogoFile::broken << QStringLiteral("Błąd przy wczytywaniu ikony tray: ");
}

// A readable logo is used as it is; otherwise a drawn disc takes its place.
void TestTray::tray_image()
{
    QFETCH(LogoFile, logo);
    QFETCH(QString, logged_prefix);
    const QString path = _resources.filePath(QStringLiteral("logo.png"));
    if (logo == LogoFile::picture) {
        // The side of 48 differs from the drawn picture's 64, so the size alone tells which of the
        // two came back.
        QImage red(48, 48, QImage::Format_RGB32);
        red.fill(LOGO_RED);
        QVERIFY(red.save(path));
    } else if (logo == LogoFile::broken) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    clear_log();

    const QImage image = create_tray_image();

    const QStringList lines = logged();
    if (logged_prefix.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        // Exactly one line, so a broken picture is not reported twice.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(logged_prefix), qPrintable(lines.first()));
        // The reader's own error follows.
        QVERIFY(lines.first().size() > logged_prefix.size());
    }
    if (logo == LogoFile::picture) {
        QCOMPARE(image.size(), QSize(48, 48));
        QCOMPARE(image.pixelColor(24, 24), LOGO_RED);
        return;
    }
    // The missing and the broken logo end in the same drawn picture, opaque and 64 by 64.
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(!image.hasAlphaChannel());
    // Inside the disc whose box runs from (16, 16) to (48, 48): blue; elsewhere black.
    for (const QPoint inside : {QPoint(32, 32), QPoint(18, 32), QPoint(46, 32), QPoint(32, 18), QPoint(32, 46)})
        QCOMPARE(image.pixelColor(inside), DISC_BLUE);
    // The disc's centre is (32, 32) and its radius 16. (17, 17) and (47, 47) are inside the box
    // but about 21 from the centre, so a filled square would fail here. (14, 32) and (32, 50) are
    // 18 from it, just past the edge.
    for (const QPoint outside : {QPoint(0, 0), QPoint(63, 63), QPoint(17, 17), QPoint(47, 47), QPoint(14, 32),
                                 QPoint(32, 50)})
        QCOMPARE(image.pixelColor(outside), QColor(Qt::black));
}

// With no tray to hide in, a close during protection minimizes the window, so that it can still be
// reached.
void TestTray::without_tray_close_minimizes_while_protecting()
{
    // The outcome depends on the platform, so the test states the need first; on a desktop with a
    // tray the checks below would fail for no clear reason.
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    setup_tray(choose_close_policy);
    QCOMPARE(logged(), QStringList{QStringLiteral("Tray creation failed: no system tray on this desktop")});
    QVERIFY(!tray_icon());
    start_protection();
    const auto protecting = scanner.load();
    _window->close();
    // The window system may apply the new window state a little later, so this waits for it.
    QTRY_VERIFY(_window->isMinimized());
    QVERIFY(_window->is_active);
    QCOMPARE(scanner.load(), protecting);
    // A force_close wrongly queued by the close would destroy the window here, and the checks
    // after it would fail.
    process_gui_queue();
    QVERIFY(_window);
    QCOMPARE(app_gui.load(), _window.data());
}

// Idle and with no tray, a close means exit and takes the same steps as the exit item.
void TestTray::without_tray_close_ends_the_program_while_idle()
{
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    // expect_exit_steps_after_tray() checks that the loop was asked to stop, so one has to be
    // running.
    _loop_thread.emplace(std::chrono::seconds(5));
    QTRY_VERIFY(async_loop());
    setup_tray(choose_close_policy);
    _window->close();
    expect_exit_steps_after_tray();
    process_gui_queue();
    QTRY_VERIFY(!_window);
    QVERIFY(!app_gui.load());
}

void TestTray::tray_that_comes_later_makes_close_hide_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::newRow("idle") << false;
    QTest::newRow("protecting") << true;
}

// The same program that would have minimized or ended on close has to hide once a tray turns up.
void TestTray::tray_that_comes_later_makes_close_hide()
{
    QFETCH(bool, protecting);
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    setup_tray(choose_close_policy);
    QVERIFY(!tray_icon());
    if (protecting)
        start_protection();
    // Drops the line about the failed tray creation that setup_tray() has logged.
    clear_log();

    // Stands for the news that a tray has appeared; the watch that brings it has its own test
    // below.
    on_tray_host_changed(true);

    QVERIFY(tray_icon());
    QCOMPARE(logged(), QStringList{QStringLiteral("[Core] Zasobnik systemowy jest dostępny: ikona w zasobniku.")});
    _window->close();
    QVERIFY(_window);
    QVERIFY(!_window->isVisible());
    QVERIFY(!_window->isMinimized());
    QCOMPARE(_window->is_active, protecting);
    // Closing changes nothing about protection in either row: the scanner is there exactly when it
    // was started.
    QCOMPARE(bool(scanner.load()), protecting);
    // Nothing ended: the icon is still there and no destruction is queued.
    QVERIFY(tray_icon());
    QVERIFY(kinds_queued().isEmpty());
}

// Once the tray is gone, the next close ends the program when idle, which queues force_close, and
// minimizes when protecting, which queues nothing.
void TestTray::tray_that_goes_puts_the_window_back_in_reach_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::addColumn<Kinds>("queued_by_the_next_close");
    QTest::newRow("idle") << false << Kinds{gui_message::force_close};
    QTest::newRow("protecting") << true << Kinds{};
}

// A window hidden in a tray that vanishes would be out of the user's reach, so losing the tray
// must bring it back, minimized.
void TestTray::tray_that_goes_puts_the_window_back_in_reach()
{
    QFETCH(bool, protecting);
    QFETCH(Kinds, queued_by_the_next_close);
    setup_tray(choose_close_policy);
    on_tray_host_changed(true);
    if (protecting)
        start_protection();
    _window->close();
    QVERIFY(!_window->isVisible());
    clear_log();

    on_tray_host_changed(false);

    QVERIFY(!tray_icon());
    QCOMPARE(logged(), QStringList{QStringLiteral(
                           "[Core] Zasobnik systemowy zniknął: zamknięcie okna nie schowa go do zasobnika.")});
    QTRY_VERIFY(_window->isMinimized());
    // Minimized is not hidden: Qt still counts such a window as visible, and the user can open it
    // again.
    QVERIFY(_window->isVisible());
    // The close button now does what it does on a desktop without a tray.
    _window->showNormal();
    QTRY_VERIFY(!_window->isMinimized());
    _window->close();
    QCOMPARE(kinds_queued(), queued_by_the_next_close);
    if (protecting) {
        QTRY_VERIFY(_window->isMinimized());
        QVERIFY(_window->is_active);
        QVERIFY(scanner.load());
    }
}

// The session-bus half of the tray host watch, against a mocked panel watcher.
void TestTray::status_notifier_watcher_coming_and_going_is_noticed()
{
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QObject owner;
    // Compared with "at least" and "more than", since one change on the bus may be noticed more
    // than once.
    int noticed = 0;
    watch_tray_hosts(&owner, [&noticed] { ++noticed; });

    // The watcher is mocked by a template from the source tree. Its taking the name on the bus is
    // the first thing to be noticed.
    QCOMPARE(_session.start_template(QStringLiteral(KORVANE_SOURCE_DIR "/tests/support/status_notifier_watcher.py"),
                                     watcher),
             std::nullopt);
    QTRY_VERIFY(noticed >= 1);

    // A host registering later makes the watcher a tray only then.
    const int before_host = noticed;
    // Has the mock send the signal itself, with an empty signature and no arguments.
    QCOMPARE(_session.call(watcher, QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Mock"),
                           QStringLiteral("EmitSignal"),
                           {watcher, QStringLiteral("StatusNotifierHostRegistered"), QString(), QVariantList()}),
             std::nullopt);
    QTRY_VERIFY(noticed > before_host);

    const int before_leaving = noticed;
    // Ends the mock, so its name leaves the bus as it would if the panel had gone.
    _session.stop_template(watcher);
    QTRY_VERIFY(noticed > before_leaving);
}

// The error text goes into a body that servers may read as markup, so its special characters must
// arrive escaped.
void TestTray::notification_shows_an_error_as_text()
{
    start_protection();
    _window->close();
    // Notification servers with body markup would take these as tags and entities.
    gui_queue.put({gui_message::scan_lost, QStringLiteral("<b>hci0</b> & more")});
    process_gui_queue();
    // The call reaches the mock some time after the queue is processed, hence the wait. Closing
    // the window first was needed, since a shown window sends no notification.
    QTRY_COMPARE(notifications().size(), 1);
    // Index 2 is the body in the triples that notifications() returns.
    QCOMPARE(notifications().at(0).at(2), QStringLiteral("Bluetooth: &lt;b&gt;hci0&lt;/b&gt; &amp; more"));
}

// Puts the message for one event and processes the queue at once, so when it returns the window
// and the icon already show the result. Anything queued earlier is handled too, ahead of the
// event.
void TestTray::happen(Event event)
{
    switch (event) {
    case Event::scan_lost:
        gui_queue.put({gui_message::scan_lost, BLUEZ_GONE});
        break;
    case Event::lock_failed:
        gui_queue.put({gui_message::lock_failed, {}});
        break;
    case Event::start_failed:
        gui_queue.put({gui_message::protection_failed, BLUEZ_GONE});
        break;
    case Event::locked:
        // The last value marks the computer as locked; the zeros before it are no readings.
        gui_queue.put({gui_message::update_live_status, LiveStatus{0.0, 0, true}});
        break;
    case Event::live_report:
        // An ordinary report with the lock flag off. It ends a lost scan, but not a failed lock.
        gui_queue.put({gui_message::update_live_status, LiveStatus{-60.0, -61, false}});
        break;
    case Event::shared_name:
        // Two devices share the name, the number the tool tip then shows; a count of 0 ends the
        // problem.
        gui_queue.put({gui_message::shared_name, SharedName{2}});
        break;
    case Event::shared_name_over:
        gui_queue.put({gui_message::shared_name, SharedName{0}});
        break;
    case Event::paused:
        // The same message kind as the tray's pause items lead to, put in directly so that a data
        // row can use it.
        gui_queue.put({gui_message::pause_protection, std::chrono::milliseconds(std::chrono::minutes(15))});
        break;
    }
    process_gui_queue();
}

// The picture is read when an icon is made, so call this first and make the icon afterwards; the
// one from init() keeps the picture it was made with.
void TestTray::write_logo()
{
    QImage red(48, 48, QImage::Format_RGB32);
    red.fill(LOGO_RED);
    QVERIFY(red.save(_resources.filePath(QStringLiteral("logo.png"))));
}

// Needs running protection, since the pause items are disabled otherwise. Checks that triggering
// alone does not pause yet.
void TestTray::pause_from_tray(MenuItem item)
{
    menu_item(item)->trigger();
    // Through the queue, as the tray's other items.
    QVERIFY(!_window->is_paused());
    process_gui_queue();
    QVERIFY(_window->is_paused());
}

// Reads arguments 0, 3 and 4 of each Notify call, so an entry has three strings: the program's
// name, the summary and the body. If the mock cannot be asked, it warns and returns an empty list,
// and a waiting comparison tries again.
QList<QStringList> TestTray::notifications()
{
    QList<QVariantList> recorded;
    if (const auto error =
            _session.mock_calls(NOTIFICATIONS, NOTIFICATIONS_PATH, QStringLiteral("Notify"), &recorded)) {
        qWarning("GetMethodCalls: %s", qPrintable(*error));
        return {};
    }
    QList<QStringList> calls;
    for (const QVariantList& arguments : recorded)
        calls << QStringList{arguments.at(0).toString(), arguments.at(3).toString(), arguments.at(4).toString()};
    return calls;
}

// The end times follow from the fixed clock at 13:50: 15 minutes give 14:05, 60 give 14:50.
void TestTray::pause_resumes_with_the_same_settings_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("until");
    QTest::addColumn<Resume>("resume");
    QTest::newRow("15 min, its time up") << int(pause_short_item) << 15 << "14:05" << Resume::time_up;
    QTest::newRow("1 h, its time up") << int(pause_long_item) << 60 << "14:50" << Resume::time_up;
    QTest::newRow("15 min, resumed from the tray") << int(pause_short_item) << 15 << "14:05" << Resume::tray_item;
    QTest::newRow("1 h, resumed in the window") << int(pause_long_item) << 60 << "14:50" << Resume::window_button;
}

// A pause drops the scanner and a resume makes a new one with the settings from before the pause,
// whichever way it ends and whatever the sliders say by then.
void TestTray::pause_resumes_with_the_same_settings()
{
    QFETCH(int, item);
    QFETCH(int, minutes);
    QFETCH(QString, until);
    QFETCH(Resume, resume);
    // The values the resume must bring back. The threshold slider moves to -80 during the pause,
    // so a resume that read the window again would give -80 instead of -64.
    ui::slider_rssi(*_window)->set(-64);
    ui::slider_time(*_window)->setValue(4);
    start_protection();
    const auto protecting = scanner.load();
    // Taken before the pause, to check later that the status gets its full width back from the
    // resume button.
    const int status_width = ui::lbl_live_rssi(*_window)->width();
    // Whatever writes the settings file from here on replaces this.
    const QString config = _working_dir.filePath(QStringLiteral("config.json"));
    QVERIFY(QFile::exists(config));
    QFile marker(config);
    QVERIFY(marker.open(QIODevice::WriteOnly | QIODevice::Truncate));
    marker.write("untouched");
    marker.close();

    pause_from_tray(MenuItem(item));

    const QString paused_text = QStringLiteral("⏸  Wstrzymano do ") + until;
    QVERIFY(!_window->is_active);
    QVERIFY(!scanner.load());
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), paused_text);
    QCOMPARE(ui::btn_toggle(*_window)->text(), ACTIVATE_TEXT);
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\n") + paused_text);
    QVERIFY(ui::pause_timer(*_window)->isActive());
    QCOMPARE(ui::pause_timer(*_window)->intervalAsDuration(), std::chrono::milliseconds(std::chrono::minutes(minutes)));
    // A coarse timer may be off by 5 percent, which in an hour is 3 minutes.
    QCOMPARE(ui::pause_timer(*_window)->timerType(), Qt::PreciseTimer);
    QVERIFY(ui::btn_resume(*_window)->isVisible());
    QVERIFY(menu_item(resume_item)->isEnabled());
    // The status makes room for the button beside it, and takes it back after.
    QTRY_VERIFY(ui::lbl_live_rssi(*_window)->geometry().right() < ui::btn_resume(*_window)->geometry().left());
    // Settings changed during the pause count from the next start, not here.
    ui::slider_rssi(*_window)->set(-80);

    switch (resume) {
    case Resume::time_up: {
        // Sends the timer its own event, as if its time were up, so the test need not wait 15 or
        // 60 minutes. The id has to be the running timer's, or it would ignore the event.
        QTimerEvent due(ui::pause_timer(*_window)->timerId());
        QCoreApplication::sendEvent(ui::pause_timer(*_window), &due);
        break;
    }
    case Resume::tray_item:
        menu_item(resume_item)->trigger();
        // The tray item goes through the queue, so the pause lasts until the next line; the
        // window's button below acts at once.
        QVERIFY(_window->is_paused());
        process_gui_queue();
        break;
    case Resume::window_button:
        QTest::mouseClick(ui::btn_resume(*_window), Qt::LeftButton);
        break;
    }

    QVERIFY(!_window->is_paused());
    QVERIFY(!ui::pause_timer(*_window)->isActive());
    QVERIFY(!ui::btn_resume(*_window)->isVisible());
    QVERIFY(!menu_item(resume_item)->isEnabled());
    // The layout is redone in the event loop, so the old width may take a moment to return.
    QTRY_COMPARE(ui::lbl_live_rssi(*_window)->width(), status_width);
    QVERIFY(_window->is_active);
    QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("⏹  Zatrzymaj Ochronę"));
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\nOchrona aktywna"));
    const auto resumed = scanner.load();
    QVERIFY(resumed);
    // A new scanner object; the lines below check that its target, threshold and timeout are the
    // old ones.
    QVERIFY(resumed != protecting);
    QCOMPARE(resumed->target_name, protecting->target_name);
    QCOMPARE(resumed->rssi_threshold.load(), -64.0);
    QCOMPARE(resumed->timeout_seconds.load(), 4.0);
    // The marker text is still there, so neither the pause nor the resume saved the settings.
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QCOMPARE(marker.readAll(), QByteArray("untouched"));
}

void TestTray::stop_or_start_ends_the_pause_data()
{
    QTest::addColumn<bool>("start");
    QTest::newRow("stop from the tray") << false;
    QTest::newRow("start in the window") << true;
}

// Unlike a resume, a stop or an ordinary start drops the settings the pause has kept.
void TestTray::stop_or_start_ends_the_pause()
{
    QFETCH(bool, start);
    start_protection();
    pause_from_tray(pause_long_item);
    // A start from the window has to take this new value, where a resume would bring back the one
    // from before the pause.
    ui::slider_rssi(*_window)->set(-80);

    if (start) {
        _window->_toggle_protection();
    } else {
        menu_item(stop_item)->trigger();
        process_gui_queue();
    }

    QVERIFY(!_window->is_paused());
    QVERIFY(!ui::pause_timer(*_window)->isActive());
    QCOMPARE(_window->is_active, start);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), start ? QStringLiteral("⏳  Uruchamianie…") : STOPPED_STATUS);
    const auto now = scanner.load();
    QCOMPARE(bool(now), start);
    if (start)
        QCOMPARE(now->rssi_threshold.load(), -80.0);
    // What the pause kept is gone: its end changes nothing.
    on_resume_protection();
    // Either the same scanner as before or still none, so a late resume neither restarts
    // protection nor switches it on.
    QCOMPARE(scanner.load(), now);
}

void TestTray::hold_reads_as_a_pause_until_it_ends_data()
{
    QTest::addColumn<Resume>("resume");
    QTest::newRow("its time up") << Resume::time_up;
    QTest::newRow("resumed from the tray") << Resume::tray_item;
    QTest::newRow("resumed in the window") << Resume::window_button;
}

// "Jestem tu" holds weak-signal locks off while protection goes on; it reads
// and ends as a pause does, and protection is never stopped for it.
void TestTray::hold_reads_as_a_pause_until_it_ends()
{
    // The callbacks just record their calls, so the test checks what the window asks for and
    // shows, not the effect on locking.
    QFETCH(Resume, resume);
    QList<std::chrono::milliseconds> holds;
    int releases = 0;
    _window->hold_callback = [&holds](std::chrono::milliseconds length) { holds << length; };
    _window->release_callback = [&releases] { ++releases; };
    start_protection();
    const auto protecting = scanner.load();
    // Gives the status a live text, which has to return when the hold ends.
    happen(Event::live_report);
    const QString live_text = ui::lbl_live_rssi(*_window)->text();

    // Five minutes from the fixed 13:50 give the 13:55 in the text below.
    _window->hold_weak_locks(std::chrono::minutes(5));

    const QString held_text = QStringLiteral("⏸  Jestem tu — blokada wstrzymana do 13:55");
    QCOMPARE(holds, QList<std::chrono::milliseconds>{std::chrono::minutes(5)});
    QVERIFY(_window->is_active);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), held_text);
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\n") + held_text);
    QVERIFY(ui::btn_resume(*_window)->isVisible());
    QVERIFY(menu_item(resume_item)->isEnabled());
    // Stop stays available, since protection is still on during a hold.
    QVERIFY(menu_item(stop_item)->isEnabled());
    // A live report goes to the chart; the status keeps the hold.
    happen(Event::live_report);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), held_text);
    auto* hold_timer = ui::hold_timer(*_window);
    QVERIFY(hold_timer->isActive());
    QCOMPARE(hold_timer->intervalAsDuration(), std::chrono::milliseconds(std::chrono::minutes(5)));

    switch (resume) {
    case Resume::time_up: {
        // As with the pause timer, the hold's time is ended by sending the timer its own event.
        QTimerEvent due(hold_timer->timerId());
        QCoreApplication::sendEvent(hold_timer, &due);
        break;
    }
    case Resume::tray_item:
        menu_item(resume_item)->trigger();
        process_gui_queue();
        break;
    case Resume::window_button:
        QTest::mouseClick(ui::btn_resume(*_window), Qt::LeftButton);
        break;
    }

    QVERIFY(!_window->weak_locks_held());
    // Exactly one release, whichever of the three ways ended the hold.
    QCOMPARE(releases, 1);
    QVERIFY(!hold_timer->isActive());
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), live_text);
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\nOchrona aktywna"));
    QVERIFY(!ui::btn_resume(*_window)->isVisible());
    QVERIFY(!menu_item(resume_item)->isEnabled());
    QVERIFY(_window->is_active);
    // The same scanner throughout, unlike a pause, which replaces it.
    QCOMPARE(scanner.load(), protecting);
}

// A null mark means that no white pixel is checked: the inactive picture has no badge, and at 16
// pixels the tick is left out.
void TestTray::state_images_data()
{
    QTest::addColumn<gui::ProtectionState::Look>("look");
    QTest::addColumn<int>("side");
    // A pixel of the badge's white mark, and one of its colour beside it.
    QTest::addColumn<QPoint>("mark");
    QTest::addColumn<QPoint>("badge");
    QTest::addColumn<QColor>("colour");
    using Look = gui::ProtectionState::Look;
    const QColor green(0x22, 0xc5, 0x5e);
    const QColor grey(0x94, 0xa3, 0xb8);
    // Inactive: the picture as it is.
    QTest::newRow("inactive") << Look::inactive << 48 << QPoint() << QPoint(36, 36) << LOGO_RED;
    QTest::newRow("protecting") << Look::protecting << 48 << QPoint(34, 39) << QPoint(36, 44) << green;
    QTest::newRow("paused") << Look::paused << 48 << QPoint(31, 36) << QPoint(36, 44) << grey;
    QTest::newRow("problem") << Look::problem << 48 << QPoint(36, 34) << QPoint(36, 44) << MARK_RED;
    // The smallest tray: the marks keep to whole pixels; a tick has no room.
    QTest::newRow("inactive, 16 px") << Look::inactive << 16 << QPoint() << QPoint(12, 12) << LOGO_RED;
    QTest::newRow("protecting, 16 px") << Look::protecting << 16 << QPoint() << QPoint(11, 11) << green;
    QTest::newRow("paused, 16 px") << Look::paused << 16 << QPoint(8, 10) << QPoint(11, 12) << grey;
    QTest::newRow("problem, 16 px") << Look::problem << 16 << QPoint(10, 9) << QPoint(8, 11) << MARK_RED;
}

// Samples single pixels: three that must keep the picture's colour, one in the badge and one in
// its mark. The comparisons are exact, so the points have to lie clear of smoothed edges.
void TestTray::state_images()
{
    QFETCH(gui::ProtectionState::Look, look);
    QFETCH(int, side);
    QFETCH(QPoint, mark);
    QFETCH(QPoint, badge);
    QFETCH(QColor, colour);
    QImage logo(side, side, QImage::Format_ARGB32);
    logo.fill(LOGO_RED);

    const QImage image = tray_state_image(logo, look);

    if (look == gui::ProtectionState::Look::inactive) {
        // Without a badge the result must equal the logo in every pixel, so there is nothing
        // further to sample.
        QCOMPARE(image, logo);
        return;
    }
    QCOMPARE(image.size(), logo.size());
    // The picture stays as it is outside the badge's lower right quarter.
    for (const QPoint outside : {QPoint(1, 1), QPoint(side / 2 - 2, side / 2 - 2), QPoint(side - 2, 1)})
        QCOMPARE(image.pixelColor(outside), LOGO_RED);
    QCOMPARE(image.pixelColor(badge), colour);
    if (!mark.isNull())
        QCOMPARE(image.pixelColor(mark), QColor(Qt::white));
}

// Each size a tray asks for is drawn on its own, not scaled from another.
void TestTray::icon_is_drawn_for_each_tray_size()
{
    // A plain colour stays the same when scaled, so a logo filled at the small size can stand for
    // this one scaled down, and any difference comes from the badge.
    QImage logo(256, 256, QImage::Format_ARGB32);
    logo.fill(LOGO_RED);
    const QIcon icon = tray_state_icon(logo, gui::ProtectionState::Look::problem);
    for (const int side : {16, 22, 24, 32, 48, 64, 256}) {
        QVERIFY2(icon.availableSizes().contains(QSize(side, side)), qPrintable(QString::number(side)));
        QImage small(side, side, QImage::Format_ARGB32);
        small.fill(LOGO_RED);
        // Both sides are converted to one format first, since images in different formats do not
        // compare as equal.
        QCOMPARE(icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32),
                 tray_state_image(small, gui::ProtectionState::Look::problem).convertToFormat(QImage::Format_ARGB32));
    }
}

void TestTray::icon_and_tool_tip_follow_the_state_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::addColumn<QList<Event>>("events");
    QTest::addColumn<QString>("line");
    QTest::addColumn<gui::ProtectionState::Look>("look");
    using Look = gui::ProtectionState::Look;
    // A lost scan and a failed start give the same line, because both show the Bluetooth error.
    const QString bluez_gone = QStringLiteral("Bluetooth: ") + BLUEZ_GONE;
    QTest::newRow("idle") << false << QList<Event>{} << "Ochrona wyłączona" << Look::inactive;
    QTest::newRow("protecting") << true << QList<Event>{} << "Ochrona aktywna" << Look::protecting;
    QTest::newRow("live values") << true << QList<Event>{Event::live_report} << "Ochrona aktywna" << Look::protecting;
    QTest::newRow("locked") << true << QList<Event>{Event::locked} << "Ochrona aktywna" << Look::protecting;
    QTest::newRow("scan lost") << true << QList<Event>{Event::scan_lost} << bluez_gone << Look::problem;
    QTest::newRow("lock failed") << true << QList<Event>{Event::lock_failed} << "Blokada nie powiodła się"
                                 << Look::problem;
    QTest::newRow("could not start") << true << QList<Event>{Event::start_failed} << bluez_gone << Look::problem;
    QTest::newRow("scan lost, then reports") << true << QList<Event>{Event::scan_lost, Event::live_report}
                                             << "Ochrona aktywna" << Look::protecting;
    // Another device with the name may keep the average up, so no lock would come.
    QTest::newRow("two devices with the name") << true << QList<Event>{Event::shared_name, Event::live_report}
                                               << "⚠  2 urządzenia o tej nazwie" << Look::problem;
    QTest::newRow("two devices, then one") << true << QList<Event>{Event::shared_name, Event::shared_name_over}
                                           << "Ochrona aktywna" << Look::protecting;
    // With two problems at once the failed lock is the one told.
    QTest::newRow("two devices, a lock failed") << true << QList<Event>{Event::shared_name, Event::lock_failed}
                                                << "Blokada nie powiodła się" << Look::problem;
    QTest::newRow("paused") << true << QList<Event>{Event::paused} << "⏸  Wstrzymano do 14:05" << Look::paused;
}

// Lets the events happen in order, then compares the tool tip, the window's own look and the
// pixels of the icon shown.
void TestTray::icon_and_tool_tip_follow_the_state()
{
    QFETCH(bool, protecting);
    QFETCH(QList<Event>, events);
    QFETCH(QString, line);
    QFETCH(gui::ProtectionState::Look, look);
    write_logo();
    // The icon from init() was made before logo.png existed, so it is replaced by one that has
    // read the file.
    delete _icon;
    _icon = make_tray_icon();
    if (protecting)
        start_protection();
    for (const Event event : events)
        happen(event);

    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\n") + line);
    QCOMPARE(_window->protection_state().look, look);
    QImage logo(48, 48, QImage::Format_RGB32);
    logo.fill(LOGO_RED);
    const QImage expected = tray_state_image(logo, look);
    const QImage shown = _icon->icon().pixmap(48, 48).toImage();
    QCOMPARE(shown.size(), expected.size());
    // A pixmap keeps translucent colours premultiplied, which rounds them.
    for (const QPoint place : {QPoint(4, 4), QPoint(24, 24), QPoint(30, 36), QPoint(36, 32)}) {
        // The sample points lie in the picture's corner, at its centre and in the lower right
        // quarter, where the badge is.
        const QColor want = expected.pixelColor(place);
        const QColor got = shown.pixelColor(place);
        // Compares the colour channel by channel, alpha included, with a difference of up to 2
        // allowed in each: 34 wanted and 33 shown passes, 31 does not.
        for (const auto& [a, b] : {std::pair{want.red(), got.red()}, std::pair{want.green(), got.green()},
                                   std::pair{want.blue(), got.blue()}, std::pair{want.alpha(), got.alpha()}})
            QVERIFY2(std::abs(a - b) <= 2, qPrintable(QStringLiteral("at %1,%2: %3 shown, %4 expected")
                                                          .arg(place.x()).arg(place.y())
                                                          .arg(got.name(QColor::HexArgb), want.name(QColor::HexArgb))));
    }
}

// A failed lock and a lost scan are kept apart, and each ends in its own way. While both last, the
// failed lock is the one shown.
void TestTray::problem_lasts_until_it_is_over_data()
{
    QTest::addColumn<QList<Event>>("events");
    QTest::addColumn<QString>("line");
    const QString bluez_gone = QStringLiteral("Bluetooth: ") + BLUEZ_GONE;
    // A failed lock is the last lock until one succeeds, whatever the reports say.
    QTest::newRow("lock failed, then reports") << QList<Event>{Event::lock_failed, Event::live_report}
                                               << "Blokada nie powiodła się";
    QTest::newRow("lock failed, then a lock") << QList<Event>{Event::lock_failed, Event::locked}
                                              << "Ochrona aktywna";
    // A lock says nothing of the scan.
    QTest::newRow("scan lost, then a lock") << QList<Event>{Event::scan_lost, Event::locked} << bluez_gone;
    QTest::newRow("scan lost and a lock failed") << QList<Event>{Event::scan_lost, Event::lock_failed}
                                                 << "Blokada nie powiodła się";
    // The lock that works clears the failed one, and the lost scan underneath shows again.
    QTest::newRow("both, then a lock") << QList<Event>{Event::scan_lost, Event::lock_failed, Event::locked}
                                       << bluez_gone;
}

void TestTray::problem_lasts_until_it_is_over()
{
    QFETCH(QList<Event>, events);
    QFETCH(QString, line);
    start_protection();
    for (const Event event : events)
        happen(event);
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\n") + line);
    // Stopping ends every problem.
    _window->_toggle_protection();
    // Checked from a state that in some rows still has a problem, so the stop has to clear it.
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin\nOchrona wyłączona"));
}

// A hidden window leads to a notification for a problem, not for a lock or a report; a window in
// view shows the problem itself and sends none.
void TestTray::notification_for_a_problem_while_hidden_data()
{
    QTest::addColumn<Event>("event");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QStringList>("notified");
    QTest::addColumn<QString>("log_file");
    const QString bluez_gone = QStringLiteral("Bluetooth: ") + BLUEZ_GONE;
    // Laid out as notifications() returns a call: program name, summary, body.
    const QStringList scan{QStringLiteral("Pellorin"), QStringLiteral("Ochrona zagrożona: skanowanie Bluetooth przerwane"),
                           bluez_gone};
    const QStringList lock{QStringLiteral("Pellorin"), QStringLiteral("Blokada nie powiodła się"),
                           QStringLiteral("Komputer nie został zablokowany. Przyczyna jest w dzienniku programu.")};
    const QStringList start{QStringLiteral("Pellorin"), QStringLiteral("Nie udało się uruchomić ochrony"), bluez_gone};
    // With a log file, the notification names it: the reason is there.
    const QString log_file = QDir::current().filePath(QStringLiteral("log/korvane.log"));
    const QStringList lock_in_file{
        QStringLiteral("Pellorin"), QStringLiteral("Blokada nie powiodła się"),
        QStringLiteral("Komputer nie został zablokowany. Przyczyna jest w dzienniku programu: ")
            + QDir::toNativeSeparators(log_file)};
    QTest::newRow("scan lost, hidden") << Event::scan_lost << true << scan << QString();
    QTest::newRow("lock failed, hidden") << Event::lock_failed << true << lock << QString();
    QTest::newRow("lock failed, hidden, the log in a file")
        << Event::lock_failed << true << lock_in_file << log_file;
    QTest::newRow("could not start, hidden") << Event::start_failed << true << start << QString();
    QTest::newRow("a lock, hidden") << Event::locked << true << QStringList() << QString();
    QTest::newRow("reports, hidden") << Event::live_report << true << QStringList() << QString();
    QTest::newRow("scan lost, shown") << Event::scan_lost << false << QStringList() << QString();
    QTest::newRow("lock failed, shown") << Event::lock_failed << false << QStringList() << QString();
    QTest::newRow("could not start, shown") << Event::start_failed << false << QStringList() << QString();
}

// That no notification came cannot be waited for directly. So a second problem that is sure to
// notify follows, and the list is compared once that one has arrived: two entries if the event was
// to notify, one if not.
void TestTray::notification_for_a_problem_while_hidden()
{
    QFETCH(Event, event);
    QFETCH(bool, hidden);
    QFETCH(QStringList, notified);
    QFETCH(QString, log_file);
    if (!log_file.isEmpty())
        QVERIFY(open_log_file(log_file));
    const auto closed = qScopeGuard([] { close_log_file(); });
    start_protection();
    if (hidden)
        _window->close();
    // Makes sure the row really starts hidden or shown, as the outcome hangs on it.
    QCOMPARE(_window->isVisible(), !hidden);

    happen(event);
    // A notification that is due comes before this one, which marks the end.
    if (_window->is_active)
        _window->_toggle_protection();
    // The rows with a shown window need hiding here, or the closing notification would not be sent
    // either.
    _window->hide();
    QVERIFY(!_window->isVisible());
    // A new start begins with no problems, so the lost scan that follows is a new episode even in
    // the rows that have already lost one.
    _window->_toggle_protection();
    happen(Event::scan_lost);

    QList<QStringList> expected;
    if (!notified.isEmpty())
        expected << notified;
    expected << QStringList{QStringLiteral("Pellorin"), QStringLiteral("Ochrona zagrożona: skanowanie Bluetooth przerwane"),
                            QStringLiteral("Bluetooth: ") + BLUEZ_GONE};
    // Waits for the number first, then compares the contents in order, so a wrong text fails at
    // once with both lists shown.
    QTRY_COMPARE(notifications().size(), expected.size());
    QCOMPARE(notifications(), expected);
}

// A problem that repeats while it lasts is told once; it is told again after it has ended and come
// back.
void TestTray::one_notification_per_episode()
{
    start_protection();
    _window->close();
    // BlueZ gone: the scan is lost and the watchdog's locks fail, again and again.
    happen(Event::scan_lost);
    // The scan lost above gave the first notification and the first failed lock here gives the
    // second. The other five events repeat problems that still last, so the count stays at 2.
    for (int watchdog = 0; watchdog < 3; ++watchdog) {
        happen(Event::lock_failed);
        happen(Event::scan_lost);
    }
    QTRY_COMPARE(notifications().size(), 2);
    // A lock that works ends the failing locks' episode, reports end the lost scan's.
    happen(Event::locked);
    // The third notification, as the lock just before ended the old episode. The report and the
    // lost scan after it bring the fourth in the same way.
    happen(Event::lock_failed);
    happen(Event::live_report);
    happen(Event::scan_lost);
    QTRY_COMPARE(notifications().size(), 4);
    QStringList summaries;
    for (const QStringList& call : notifications())
        summaries << call.at(1);
    const QString scan = QStringLiteral("Ochrona zagrożona: skanowanie Bluetooth przerwane");
    const QString lock = QStringLiteral("Blokada nie powiodła się");
    // The order shows which event sent which: the first of each problem, then the lock failing
    // again, then the scan lost again.
    QCOMPARE(summaries, (QStringList{scan, lock, lock, scan}));
}

// Makes the main() that runs the test slots. The moc output is included after it because the
// Q_OBJECT classes are defined in this source file and not in a header.
QTEST_MAIN(TestTray)
#include "tst_tray.moc"
