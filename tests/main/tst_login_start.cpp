/*
 * Calls start_saved_protection on a window whose device box is already filled in, and checks
 * through the window's callbacks whether protection started, for which device and what the status
 * line shows. The window is handed over through app_gui, which has to be set before the call and
 * is cleared before the window is deleted. A start requested during a calibration is held until
 * that calibration ends.
 */
#include "gui/proximity_gui.h"
#include "main/controllers/login_start.h"
#include "main/runtime/globals.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QtTest>

using namespace korvane;
namespace ui = korvane::test::ui;

// --protect and a later start's request: the toggle's path, only when it can
// start and is not on already.
class TestLoginStart : public QObject {
    Q_OBJECT

private slots:
    void protection_starts_as_a_click_would_data();
    void protection_starts_as_a_click_would();
    void start_during_a_calibration_waits_for_its_end();
};

void TestLoginStart::protection_starts_as_a_click_would_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("already_active");
    // Start callbacks over the whole test. The row that is already protecting expects 1, the one
    // from its own toggle, so the request must add none.
    QTest::addColumn<int>("starts");
    QTest::addColumn<QString>("status");
    QTest::newRow("a saved device") << "Opaska Ani" << false << 1 << QStringLiteral("⏳  Uruchamianie…");
    // No warning either: without a device the start is the usual one.
    QTest::newRow("no saved device") << "<Wybierz lub skanuj>" << false << 0 << QStringLiteral("●  Oczekuje na start");
    QTest::newRow("an empty name") << "" << false << 0 << QStringLiteral("●  Oczekuje na start");
    QTest::newRow("already protecting") << "Opaska Ani" << true << 1 << QStringLiteral("⏳  Uruchamianie…");
}

void TestLoginStart::protection_starts_as_a_click_would()
{
    QFETCH(QString, shown);
    QFETCH(bool, already_active);
    QFETCH(int, starts);
    QFETCH(QString, status);
    QStringList started;
    int stops = 0;
    auto* window = new gui::ProximityGUI(
        [&](const korvane::Settings& settings) { started << settings.target; }, [&] { ++stops; }, [] {});
    ui::device_combo(*window)->setEditText(shown);
    if (already_active)
        window->_toggle_protection();
    app_gui.store(window);
    start_saved_protection();
    app_gui.store(nullptr);
    QCOMPARE(started.size(), starts);
    if (starts)
        QCOMPARE(started.first(), shown);
    QCOMPARE(window->is_active, starts > 0);
    QCOMPARE(ui::lbl_live_rssi(*window)->text(), status);
    // A request that simply toggled would have stopped the protection that was already on.
    QCOMPARE(stops, 0);
    delete window;
}

// The fourth callback only records the target, so the calibration stays open until
// finish_calibration is called by hand.
void TestLoginStart::start_during_a_calibration_waits_for_its_end()
{
    QStringList started;
    QStringList calibrated;
    auto* window = new gui::ProximityGUI(
        [&](const korvane::Settings& settings) { started << settings.target; }, [] {}, [] {},
        [&](const QString& target) { calibrated << target; });
    ui::device_combo(*window)->setEditText(QStringLiteral("Opaska Ani"));
    app_gui.store(window);
    QTest::mouseClick(ui::btn_calibrate(*window), Qt::LeftButton);
    QCOMPARE(calibrated, QStringList{QStringLiteral("Opaska Ani")});
    start_saved_protection();
    // Gives a start that was merely posted to the event loop its chance to run, so the empty list
    // means that it really waits.
    QCoreApplication::processEvents();
    QVERIFY(started.isEmpty());
    QVERIFY(!window->is_active);
    // The calibration ends without success and without a threshold; the held start must follow all
    // the same.
    window->finish_calibration(false, std::nullopt, QStringLiteral("Zbyt słaby sygnał/Brak urządzenia"));
    QTRY_COMPARE(started, QStringList{QStringLiteral("Opaska Ani")});
    QVERIFY(window->is_active);
    app_gui.store(nullptr);
    delete window;
}

QTEST_MAIN(TestLoginStart)
#include "tst_login_start.moc"
