/*
 * Runs the program's window against a mocked Bluetooth stack and checks in which language an error
 * text arrives when Qt's Polish catalogues are installed, absent or unreadable. Both tests draw on
 * the same three rows: the test body installs the row's catalogues, provokes one error and
 * compares the text with what the window or the log shows. The bed lives for the whole run, while
 * the window, the polling and the translators belong to a single row. Installation has to come
 * before the error, because a text is translated at the moment it is produced.
 */
#include "gui/proximity_gui.h"
#include "main/controllers/protection.h"
#include "main/desktop/config_file.h"
#include "main/desktop/qt_translations.h"
#include "main/gui_poller.h"
#include "main/runtime/globals.h"
#include "support/core_test_bed.h"
#include "support/failure_text.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QTranslator>
#include <QtTest>

using namespace korvane;
using namespace korvane::test;
namespace ui = korvane::test::ui;

namespace {

enum class Catalogues { qt_own, none, broken };

} // namespace

// Test data travels through QVariant, which needs this declaration. It stands outside the unnamed
// namespace because the macro specialises a template of Qt's.
Q_DECLARE_METATYPE(Catalogues)

// Qt's own error texts, in Polish when its catalogues are there and in English
// when they are not, through the real paths that show or log them: the
// settings reader; and the program's own Bluetooth texts, in Polish whatever
// the catalogues, against a mocked BlueZ without an adapter.
class TestQtTranslations : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void bluetooth_error_reaches_the_window_data();
    void bluetooth_error_reaches_the_window();
    void settings_error_reaches_the_log_data();
    void settings_error_reaches_the_log();

private:
    void add_catalogue_rows(const QString& english, const QString& polish);
    int install(Catalogues catalogues);

    CoreTestBed _bed;
    QTemporaryDir _folders;
    QPointer<gui::ProximityGUI> _window;
};

void TestQtTranslations::initTestCase()
{
    QCOMPARE(_bed.start(), std::nullopt);
    QVERIFY(_folders.isValid());
    QVERIFY(QDir(_folders.path()).mkpath(QStringLiteral("empty")));
    QVERIFY(QDir(_folders.path()).mkpath(QStringLiteral("broken")));
    // These have catalogue names but plain text inside, so QTranslator must refuse them by their
    // content. Each QFile is flushed and closed at the end of its turn, before a test can load it.
    for (const char* name : {"broken/qtbase_pl.qm", "broken/qtconnectivity_pl.qm"}) {
        QFile file(_folders.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a catalogue");
    }
}

void TestQtTranslations::cleanupTestCase()
{
    QVERIFY(_bed.stop());
}

void TestQtTranslations::init()
{
    _window = new gui::ProximityGUI(on_start_protection, on_stop_protection, [] {});
    // Set before polling starts and cleared before the window is deleted, so the shared pointer
    // never outlives the window.
    app_gui.store(_window.data());
    start_gui_polling();
}

void TestQtTranslations::cleanup()
{
    app_gui.store(nullptr);
    delete _window.data();
    _bed.end_test(adapter);
    // Translators parented to the application outlast a row. Left installed, the Polish ones of
    // the first row would still answer in the two rows that expect English.
    for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

// The "installed" column is the count that install must return: 2 from Qt's own folder, 0 from the
// empty and the broken one. The first row therefore needs Qt's Polish catalogues on the machine.
void TestQtTranslations::add_catalogue_rows(const QString& english, const QString& polish)
{
    QTest::addColumn<Catalogues>("catalogues");
    QTest::addColumn<int>("installed");
    QTest::addColumn<QString>("text");
    QTest::newRow("Qt's catalogues") << Catalogues::qt_own << 2 << polish;
    QTest::newRow("no catalogues") << Catalogues::none << 0 << english;
    QTest::newRow("broken catalogues") << Catalogues::broken << 0 << english;
}

int TestQtTranslations::install(Catalogues catalogues)
{
    switch (catalogues) {
    case Catalogues::qt_own:
        return install_qt_translations(qt_translations_folder());
    case Catalogues::none:
        return install_qt_translations(_folders.filePath(QStringLiteral("empty")));
    case Catalogues::broken:
        return install_qt_translations(_folders.filePath(QStringLiteral("broken")));
    }
    // Reached only by a value outside the enum; -1 matches no row's count, so such a row would
    // fail.
    return -1;
}

void TestQtTranslations::bluetooth_error_reaches_the_window_data()
{
    add_catalogue_rows(QStringLiteral("nie znaleziono adaptera"), QStringLiteral("nie znaleziono adaptera"));
}

void TestQtTranslations::bluetooth_error_reaches_the_window()
{
    QFETCH(Catalogues, catalogues);
    QFETCH(int, installed);
    QFETCH(QString, text);
    QCOMPARE(install(catalogues), installed);
    // The whole log is compared below with a single line, so earlier lines have to go.
    _bed.log->clear();

    ui::device_combo(*_window)->setCurrentText(QStringLiteral("Phone"));
    _window->_toggle_protection();

    // Runs the event loop until the failed start has reached the window; the label and the log are
    // read only then.
    QTRY_VERIFY(!_window->is_active);
    QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⚠  Bluetooth: ") + text);
    QCOMPARE(_bed.log->lines(), QStringList{QStringLiteral("[ERROR] Nie udało się uruchomić skanowania BLE: ") + text});
}

void TestQtTranslations::settings_error_reaches_the_log_data()
{
    add_catalogue_rows(QStringLiteral("unterminated object"), QStringLiteral("niezakończony obiekt"));
}

void TestQtTranslations::settings_error_reaches_the_log()
{
    QFETCH(Catalogues, catalogues);
    QFETCH(int, installed);
    QFETCH(QString, text);
    QCOMPARE(install(catalogues), installed);
    QFile file(QStringLiteral("config.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The closing brace is left out, which gives the parser its unterminated object error.
    file.write(R"({"target": "Phone")");
    file.close();
    _bed.log->clear();

    QCOMPARE(load_config(QStringLiteral("config.json")).settings, Settings());

    const QStringList lines = _bed.log->lines();
    QCOMPARE(lines.size(), 1);
    // The parser's offset follows the text, so only the part up to it is compared.
    QVERIFY2(lines.first().startsWith(QStringLiteral("Błąd czytania configu: ") + text + QStringLiteral(" (offset ")),
             qPrintable(lines.first()));
}

QTEST_MAIN(TestQtTranslations)
#include "tst_qt_translations.moc"
