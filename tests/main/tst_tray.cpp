#include "main/tray.h"

#include "common/log.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "main/app.h"
#include "main/async_loop.h"
#include "main/protection.h"
#include "main/tray_host.h"
#include "support/private_bus.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace korvane;

namespace {

const QString ACTIVATE_TEXT = QStringLiteral("🛡  Aktywuj Ochronę");
const QString STOPPED_STATUS = QStringLiteral("●  Zatrzymano");
const QColor DISC_BLUE{0, 150, 255};
const QColor LOGO_RED{200, 0, 0};

enum class LogoFile { missing, picture, broken };

QStringList kinds_queued()
{
    QStringList kinds;
    while (auto message = gui_queue.take())
        kinds << message->kind;
    return kinds;
}

} // namespace

Q_DECLARE_METATYPE(LogoFile)

// The tray icon and menu against the real main window and protection control,
// with the GUI queue drained by hand. The offscreen platform has no tray.
class TestTray : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void menu_has_the_three_items_with_show_as_default();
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

    korvane::test::PrivateBus _session{korvane::test::PrivateBus::Role::Session};
    QTemporaryDir _working_dir;
    QTemporaryDir _resources;
    QString _previous_dir;
    QPointer<gui::ProximityGUI> _window;
    QSystemTrayIcon* _icon = nullptr;
    QMutex _log_mutex;
    QStringList _log;

    QStringList logged()
    {
        QMutexLocker lock(&_log_mutex);
        return _log;
    }
    void clear_log()
    {
        QMutexLocker lock(&_log_mutex);
        _log.clear();
    }
};

void TestTray::initTestCase()
{
    QString error;
    QVERIFY2(_session.start(&error), qPrintable(error));
    QVERIFY(_working_dir.isValid());
    QVERIFY(_resources.isValid());
    // Starting protection writes config.json into the working directory.
    _previous_dir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(_working_dir.path()));
    gui::set_resource_dir(_resources.path());
    set_log_sink([this](const QString& line) {
        QMutexLocker lock(&_log_mutex);
        _log << line;
    });
}

void TestTray::init()
{
    _window = new gui::ProximityGUI(on_start_protection, on_stop_protection, [] {});
    connect(_window, &QObject::destroyed, [] { app_gui.store(nullptr); });
    app_gui.store(_window);
    _window->apply_settings(QJsonObject{{QStringLiteral("target"), QStringLiteral("Telefon Ani")}});
    _window->on_hide_callback = hide_window_to_tray;
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window));
    _icon = make_tray_icon();
    // What the window's own pictures logged is not the tray's.
    clear_log();
}

void TestTray::cleanup()
{
    delete _icon;
    delete tray_icon;
    // The icon setup_tray() made, whether a tray took it or not.
    qDeleteAll(QCoreApplication::instance()->findChildren<QSystemTrayIcon*>(Qt::FindDirectChildrenOnly));
    delete _window.data();
    app_gui.store(nullptr);
    kinds_queued();
    scanner.exchange(nullptr);
    QVERIFY(shutdown_async_loop(std::chrono::seconds(5)));
    QFile::remove(_resources.filePath(QStringLiteral("logo.png")));
    QFile::remove(_working_dir.filePath(QStringLiteral("config.json")));
}

void TestTray::start_protection()
{
    _window->_toggle_protection();
    QVERIFY(_window->is_active);
    QVERIFY(scanner.load());
}

void TestTray::expect_exit_steps_after_tray()
{
    QVERIFY(!scanner.load());
    QVERIFY(async_loop());
    QVERIFY2(!async_loop()->submit([] {}), "the loop was not asked to stop");
    QVERIFY(_window);
    const auto message = gui_queue.take();
    QVERIFY(message);
    QCOMPARE(message->kind, gui_message::force_close);
    QVERIFY(!gui_queue.take());
    // Put back for the poll that destroys the window.
    gui_queue.put(*message);
}

QAction* TestTray::menu_item(int index) const
{
    return _icon->contextMenu()->actions().at(index);
}

void TestTray::menu_has_the_three_items_with_show_as_default()
{
    QCOMPARE(_icon->toolTip(), QStringLiteral("Pellorin"));
    QVERIFY(!_icon->icon().isNull());
    QMenu* menu = _icon->contextMenu();
    QVERIFY(menu);
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text();
    QCOMPARE(texts, (QStringList{QStringLiteral("Pokaż panel"), QStringLiteral("Zatrzymaj ochronę"),
                                 QStringLiteral("Wyjdź")}));
    QCOMPARE(menu->defaultAction(), menu_item(0));
    QVERIFY(menu_item(0)->font().bold());
    QVERIFY(!menu_item(1)->font().bold());
    QVERIFY(!menu_item(2)->font().bold());
}

void TestTray::activating_the_icon_shows_the_window_data()
{
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<QStringList>("queued");
    QTest::newRow("click") << QSystemTrayIcon::Trigger << QStringList{QStringLiteral("deiconify")};
    QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << QStringList{QStringLiteral("deiconify")};
    QTest::newRow("menu") << QSystemTrayIcon::Context << QStringList{};
    QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << QStringList{};
}

void TestTray::activating_the_icon_shows_the_window()
{
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(QStringList, queued);
    emit _icon->activated(reason);
    QCOMPARE(kinds_queued(), queued);
}

void TestTray::stop_while_active_switches_protection_off_through_the_queue()
{
    start_protection();
    menu_item(1)->trigger();
    // Nothing changes until the GUI thread takes the message.
    QVERIFY(_window->is_active);
    QVERIFY(scanner.load());
    process_gui_queue();
    QVERIFY(!_window->is_active);
    QCOMPARE(_window->btn_toggle->text(), ACTIVATE_TEXT);
    QCOMPARE(_window->lbl_live_rssi->text(), STOPPED_STATUS);
    QVERIFY(!scanner.load());
}

void TestTray::stop_while_inactive_changes_nothing()
{
    const QString button = _window->btn_toggle->text();
    const QString status = _window->lbl_live_rssi->text();
    menu_item(1)->trigger();
    QVERIFY(kinds_queued().isEmpty());
    process_gui_queue();
    QVERIFY(!_window->is_active);
    QCOMPARE(_window->btn_toggle->text(), button);
    QCOMPARE(_window->lbl_live_rssi->text(), status);
    QVERIFY(!QFile::exists(_working_dir.filePath(QStringLiteral("config.json"))));
}

void TestTray::close_hides_and_protection_goes_on()
{
    start_protection();
    const auto protecting = scanner.load();
    _window->close();
    QVERIFY(_window);
    QVERIFY(!_window->isVisible());
    QVERIFY(_window->is_active);
    QCOMPARE(scanner.load(), protecting);
    QCOMPARE(app_gui.load(), _window.data());
}

void TestTray::show_brings_back_the_same_window()
{
    start_protection();
    const QString button = _window->btn_toggle->text();
    _window->close();
    QVERIFY(!_window->isVisible());
    menu_item(0)->trigger();
    QVERIFY(!_window->isVisible());
    process_gui_queue();
    QVERIFY(_window->isVisible());
    QCOMPARE(app_gui.load(), _window.data());
    QVERIFY(_window->is_active);
    QCOMPARE(_window->btn_toggle->text(), button);
    QVERIFY(scanner.load());
}

void TestTray::exit_stops_tray_protection_and_loop_then_destroys_the_window()
{
    // Started before the loop exists, so no Bluetooth scan runs.
    start_protection();
    launch_async_loop();
    QTRY_VERIFY(async_loop());
    _icon->show();
    tray_icon = _icon;
    const QPointer<QSystemTrayIcon> icon = std::exchange(_icon, nullptr);

    icon->contextMenu()->actions().at(2)->trigger();

    QVERIFY(!tray_icon);
    QVERIFY(!icon || !icon->isVisible());
    QTRY_VERIFY(!icon);
    expect_exit_steps_after_tray();
    // The window's own state is left as it was; the program ends instead.
    QVERIFY(!_window || _window->is_active);
    process_gui_queue();
    QTRY_VERIFY(!_window);
    QVERIFY(!app_gui.load());
}

void TestTray::tray_image_data()
{
    QTest::addColumn<LogoFile>("logo");
    QTest::addColumn<QString>("logged_prefix");
    QTest::newRow("no logo.png") << LogoFile::missing << QString();
    QTest::newRow("logo.png") << LogoFile::picture << QString();
    QTest::newRow("broken logo.png") << LogoFile::broken << QStringLiteral("Błąd przy wczytywaniu ikony tray: ");
}

void TestTray::tray_image()
{
    QFETCH(LogoFile, logo);
    QFETCH(QString, logged_prefix);
    const QString path = _resources.filePath(QStringLiteral("logo.png"));
    if (logo == LogoFile::picture) {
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
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(!image.hasAlphaChannel());
    // Inside the disc whose box runs from (16, 16) to (48, 48): blue; elsewhere black.
    for (const QPoint inside : {QPoint(32, 32), QPoint(18, 32), QPoint(46, 32), QPoint(32, 18), QPoint(32, 46)})
        QCOMPARE(image.pixelColor(inside), DISC_BLUE);
    for (const QPoint outside : {QPoint(0, 0), QPoint(63, 63), QPoint(17, 17), QPoint(47, 47), QPoint(14, 32),
                                 QPoint(32, 50)})
        QCOMPARE(image.pixelColor(outside), QColor(Qt::black));
}

void TestTray::without_tray_close_minimizes_while_protecting()
{
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    setup_tray();
    QCOMPARE(logged(), QStringList{QStringLiteral("Tray creation failed: no system tray on this desktop")});
    QVERIFY(!tray_icon);
    start_protection();
    const auto protecting = scanner.load();
    _window->close();
    QTRY_VERIFY(_window->isMinimized());
    QVERIFY(_window->is_active);
    QCOMPARE(scanner.load(), protecting);
    process_gui_queue();
    QVERIFY(_window);
    QCOMPARE(app_gui.load(), _window.data());
}

void TestTray::without_tray_close_ends_the_program_while_idle()
{
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    launch_async_loop();
    QTRY_VERIFY(async_loop());
    setup_tray();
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

void TestTray::tray_that_comes_later_makes_close_hide()
{
    QFETCH(bool, protecting);
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop without a tray");
    setup_tray();
    QVERIFY(!tray_icon);
    if (protecting)
        start_protection();
    clear_log();

    on_tray_host_changed(true);

    QVERIFY(tray_icon);
    QCOMPARE(logged(), QStringList{QStringLiteral("[Core] Zasobnik systemowy jest dostępny: ikona w zasobniku.")});
    _window->close();
    QVERIFY(_window);
    QVERIFY(!_window->isVisible());
    QVERIFY(!_window->isMinimized());
    QCOMPARE(_window->is_active, protecting);
    QCOMPARE(bool(scanner.load()), protecting);
    // Nothing ended: the icon is still there and no destruction is queued.
    QVERIFY(tray_icon);
    QVERIFY(kinds_queued().isEmpty());
}

void TestTray::tray_that_goes_puts_the_window_back_in_reach_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::addColumn<QStringList>("queued_by_the_next_close");
    QTest::newRow("idle") << false << QStringList{gui_message::force_close};
    QTest::newRow("protecting") << true << QStringList{};
}

void TestTray::tray_that_goes_puts_the_window_back_in_reach()
{
    QFETCH(bool, protecting);
    QFETCH(QStringList, queued_by_the_next_close);
    setup_tray();
    on_tray_host_changed(true);
    if (protecting)
        start_protection();
    _window->close();
    QVERIFY(!_window->isVisible());
    clear_log();

    on_tray_host_changed(false);

    QVERIFY(!tray_icon);
    QCOMPARE(logged(), QStringList{QStringLiteral(
                           "[Core] Zasobnik systemowy zniknął: zamknięcie okna nie schowa go do zasobnika.")});
    QTRY_VERIFY(_window->isMinimized());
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
    int noticed = 0;
    watch_tray_hosts(&owner, [&noticed] { ++noticed; });
    QString error;

    QVERIFY2(_session.start_template(QStringLiteral(KORVANE_SOURCE_DIR "/tests/support/status_notifier_watcher.py"),
                                     watcher, &error),
             qPrintable(error));
    QTRY_VERIFY(noticed >= 1);

    // A host registering later makes the watcher a tray only then.
    const int before_host = noticed;
    QVERIFY2(_session.call(watcher, QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Mock"),
                           QStringLiteral("EmitSignal"),
                           {watcher, QStringLiteral("StatusNotifierHostRegistered"), QString(), QVariantList()}, &error),
             qPrintable(error));
    QTRY_VERIFY(noticed > before_host);

    const int before_leaving = noticed;
    _session.stop_template(watcher);
    QTRY_VERIFY(noticed > before_leaving);
}

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
