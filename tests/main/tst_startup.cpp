#include "main/app.h"

#include "common/log.h"
#include "gui/proximity_gui.h"
#include "main/desktop/tray.h"
#include "main/gui_poller.h"
#include "main/program_exit.h"
#include "main/runtime/globals.h"

#include <QDir>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

using namespace korvane;

namespace {

const QString STARTUP_LINE = QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową.");

QList<GuiMessageKind> kinds_queued()
{
    QList<GuiMessageKind> kinds;
    while (auto message = gui_queue.take())
        kinds << message->kind;
    return kinds;
}

} // namespace

// The start-up as main() runs it, on an X desktop whose tray is there from
// the start (tests/acceptance/on_desktop.py runs this test).
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void a_close_right_after_the_start_hides_the_window_to_the_tray_data();
    void a_close_right_after_the_start_hides_the_window_to_the_tray();
    void the_exit_ends_the_gui_main_loop();

private:
    QTemporaryDir _folder;
    QStringList _log;
    QPointer<gui::ProximityGUI> _window;
};

void TestStartup::initTestCase()
{
    QVERIFY(_folder.isValid());
    // The saved settings and the login entry are read from here.
    QVERIFY(QDir::setCurrent(_folder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(_folder.filePath(QStringLiteral("config"))));
    set_log_sink([this](const QString& line) { _log << line; });
    QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "this test needs a desktop with a tray");
}

void TestStartup::cleanup()
{
    request_exit();
    QTRY_VERIFY(!_window);
    app_gui.store(nullptr);
    kinds_queued();
    _log.clear();
}

void TestStartup::a_close_right_after_the_start_hides_the_window_to_the_tray_data()
{
    QTest::addColumn<bool>("before_first_frame");
    QTest::newRow("before the first frame") << true;
    QTest::newRow("once the window is drawn") << false;
}

void TestStartup::a_close_right_after_the_start_hides_the_window_to_the_tray()
{
    QFETCH(bool, before_first_frame);
    _window = start_window(false);
    QVERIFY(_window);
    // The tray is known and the start line written before the GUI loop runs.
    QCOMPARE(_log, QStringList{STARTUP_LINE});
    QVERIFY(tray_icon());
    if (before_first_frame)
        QVERIFY(!_window->windowHandle()->isExposed());
    else
        QVERIFY(QTest::qWaitForWindowExposed(_window));

    _window->close();

    // Hidden to the tray, with the idle program going on.
    QVERIFY(_window);
    QVERIFY(!_window->isVisible());
    QVERIFY(!_window->isMinimized());
    QCOMPARE(kinds_queued(), QList<GuiMessageKind>{});
    // The icon the window went to shows, drawn or not.
    QTRY_VERIFY_WITH_TIMEOUT(tray_icon() && tray_icon()->isVisible(), 2000);
    QCOMPARE(_log, QStringList{STARTUP_LINE});
}

void TestStartup::the_exit_ends_the_gui_main_loop()
{
    _window = start_window(false);
    QTimer::singleShot(0, _window.data(), [] { request_exit(); });
    // Fails with a timeout instead of hanging if the loop never ends.
    QTimer hung;
    hung.setSingleShot(true);
    connect(&hung, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hung.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!_window);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
