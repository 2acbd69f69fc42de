// Device names a peer may advertise: up to BLE's 248 bytes, with control
// characters, bidirectional marks, emoji, markup and bytes that are not
// UTF-8 (Qt decodes those to U+FFFD). Each must be shown as its text in the
// combo box and the calibration window, with control and bidirectional
// characters escaped so that it keeps to one line and reads in its order,
// reach protection and the calibration as the very name, and come back
// unchanged through "config.json".

#include "gui/calibration_window.h"
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "main/desktop/config_file.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QPushButton>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <memory>

using korvane::Settings;
using korvane::gui::CalibrationIntervals;
using korvane::gui::CalibrationWindow;
using korvane::gui::ProximityGUI;
using namespace korvane::gui::testing;
namespace ui = korvane::test::ui;

namespace {

constexpr int BLE_NAME_BYTES = 248;
// No timer fires while a test looks at the window.
constexpr CalibrationIntervals FROZEN{3600000, 3600000, 3600000, 3600000};

// The name as Qt hands it over from the peer's bytes.
QString from_peer(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

// `piece` repeated up to exactly BLE's longest name; each repeat written as
// `written` when given.
QByteArray fill_name(const QByteArray& piece, const QByteArray& written = {})
{
    QByteArray name;
    QByteArray shown;
    while (name.size() + piece.size() <= BLE_NAME_BYTES) {
        name += piece;
        shown += written.isEmpty() ? piece : written;
    }
    return shown + QByteArray(BLE_NAME_BYTES - name.size(), 'x');
}

QStringList choices(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

// QLabel's AutoText shows rich text when the text looks like markup.
bool shows_plain_text(const QLabel* label)
{
    return label->textFormat() == Qt::PlainText
           || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

QString instruction_for(const QString& name)
{
    return QStringLiteral("Odejdź z urządzeniem\n\"") + name + QStringLiteral("\"\nna odległość ~2 metrów");
}

} // namespace

class HostileNamesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _resources;
    QPointer<ProximityGUI> _window;
    QStringList _started;
    QStringList _calibrated;

    static void add_names()
    {
        QTest::addColumn<QString>("name");
        // As the window draws it.
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* title, const QString& name, const QString& shown = QString()) {
            QTest::newRow(title) << name << (shown.isNull() ? name : shown);
        };
        row("248 ascii bytes", from_peer(QByteArray(BLE_NAME_BYTES, 'A')));
        row("248 bytes of emoji", from_peer(fill_name("\xf0\x9f\x98\x80")));
        row("248 bytes of Polish letters", from_peer(fill_name("\xc5\xbc\xc3\xb3\xc5\x82")));
        row("emoji sequences", from_peer("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d"
                                         "\xf0\x9f\x91\xa7 \xf0\x9f\x87\xb5\xf0\x9f\x87\xb1 e\xcc\x81"));
        row("control characters",
            from_peer("a\x01\x02\x07\x08\tb\nc\rd\x1b[31mred\x1b[0m\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9z"),
            QStringLiteral(R"(a\x01\x02\x07\x08\x09b\nc\rd\x1b[31mred\x1b[0m\x7f\x85\u2028\u2029z)"));
        row("a line break", QStringLiteral("Opa\nska"), QStringLiteral(R"(Opa\nska)"));
        row("right-to-left override", QStringLiteral("\u202eakspO"), QStringLiteral(R"(\u202eakspO)"));
        row("right-to-left marks",
            from_peer("\xe2\x80\xae" "exe.gpj\xe2\x80\xac \xe2\x80\x8f\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1"
                      "\xd8\xad\xd8\xa8\xd8\xa7\xe2\x81\xa7x\xe2\x81\xa9"),
            from_peer(R"(\u202eexe.gpj\u202c \u200f)" "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1"
                      "\xd8\xad\xd8\xa8\xd8\xa7" R"(\u2067x\u2069)"));
        row("zero-width characters", from_peer("\xe2\x80\x8b\xef\xbb\xbf\xe2\x81\xa0x\xe2\x80\x8d"));
        row("invalid UTF-8", from_peer("\xff\xfe" "AB\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"));
        row("248 bytes of everything", from_peer(fill_name("\xe2\x80\xae\xf0\x9f\x98\x80\x01\xff<b>\"\\")),
            from_peer(fill_name("\xe2\x80\xae\xf0\x9f\x98\x80\x01\xff<b>\"\\",
                                R"(\u202e)" "\xf0\x9f\x98\x80" R"(\x01)" "\xff<b>\"\\")));
        row("markup after text", QStringLiteral("Phone <b>bold</b> <img src=\"x.png\">"));
        row("bold markup", QStringLiteral("<b>x</b>"));
        row("image markup", QStringLiteral("<img src=\"file:///etc/passwd\">"));
        row("html document", QStringLiteral("<html><body><h1>Big</h1><a href=\"x\">y</a></body></html>"));
        row("entities", QStringLiteral("&lt;b&gt; &amp; &#x41;"));
        row("quotes and backslashes", QStringLiteral("\"\\\"'`\\u0041\\"));
        row("format placeholders", QStringLiteral("%1 %2 %n %s %%"));
        row("the placeholder itself", QStringLiteral("<Wybierz lub skanuj>"));
        row("spaces around", QStringLiteral("  Phone  "));
    }

private slots:
    void initTestCase()
    {
        _resources = installed_slider_pictures();
    }

    void init()
    {
        _started.clear();
        _calibrated.clear();
        _window = new ProximityGUI([this](const korvane::Settings& settings) { _started << settings.target; }, [] {}, [] {},
                                   [this](const QString& target) { _calibrated << target; });
        _window->calibration_intervals = FROZEN;
        _window->show();
    }

    void cleanup() { delete _window; }

    void combo_box_shows_the_name_data() { add_names(); }
    void combo_box_shows_the_name()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QComboBox* combo = ui::device_combo(*_window);
        const QString other = QStringLiteral("Other");
        _window->update_devices_list({other, name});
        QCOMPARE(choices(combo), (QStringList{other, shown}));

        combo->setCurrentIndex(combo->findText(shown));
        QCOMPARE(combo->currentText(), shown);
        _window->grab();

        // A later scan that misses the device keeps it chosen, unless it
        // is named like the placeholder, which counts as no choice.
        _window->update_devices_list({other});
        const bool kept = name != QStringLiteral("<Wybierz lub skanuj>");
        QCOMPARE(choices(combo), (kept ? QStringList{shown, other} : QStringList{other}));
        QCOMPARE(combo->currentText(), kept ? shown : other);
        _window->grab();
        combo->setCurrentIndex(combo->findText(shown));

        _window->_toggle_protection();
        // A name beginning with "<" reads as no device chosen.
        QCOMPARE(_started, name.startsWith(u'<') ? QStringList() : QStringList{name});
    }

    void calibration_window_shows_the_name_data() { add_names(); }
    void calibration_window_shows_the_name()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        CalibrationWindow window(_window, name, FROZEN);
        QCOMPARE(ui::lbl_instruction(window)->text(), instruction_for(shown));
        QVERIFY2(shows_plain_text(ui::lbl_instruction(window)), "the name is shown as markup");
        window.grab();
    }

    void calibrate_click_passes_the_name_data() { add_names(); }
    void calibrate_click_passes_the_name()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        _window->apply_settings(Settings{name});
        QTest::mouseClick(ui::btn_calibrate(*_window), Qt::LeftButton);
        if (name.startsWith(u'<')) {
            // Reads as no device chosen.
            QCOMPARE(_calibrated, QStringList());
            QCOMPARE(ui::lbl_calibrate_status(*_window)->text(), QStringLiteral("Wybierz urządzenie!"));
            return;
        }
        QCOMPARE(_calibrated, QStringList{name});
        CalibrationWindow* calibration = ui::calibration_window(*_window);
        QVERIFY(calibration);
        QCOMPARE(ui::lbl_instruction(*calibration)->text(), instruction_for(shown));
        QVERIFY2(shows_plain_text(ui::lbl_instruction(*calibration)), "the name is shown as markup");
        delete calibration;
    }

    void settings_file_keeps_the_name_data() { add_names(); }
    void settings_file_keeps_the_name()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QCOMPARE(korvane::save_config(Settings{name, -63, 4.0}, path), std::nullopt);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
                 bytes.constData());

        const Settings settings = korvane::load_config(path).settings;
        QCOMPARE(settings.target, name);
        _window->apply_settings(settings);
        QCOMPARE(ui::device_combo(*_window)->currentText(), shown);
        QCOMPARE(choices(ui::device_combo(*_window)), QStringList{shown});
        QCOMPARE(ui::slider_rssi(*_window)->get(), -63);
        // The saved device is the one protection follows, as it is named.
        _window->_toggle_protection();
        QCOMPARE(_started, name.startsWith(u'<') ? QStringList() : QStringList{name});
    }
};

QTEST_MAIN(HostileNamesTest)
#include "tst_hostile_names.moc"
