/*
 * Drives a real ProximityGUI through Qt Test and checks what its user would get: texts, colours of
 * painted pixels, places of widgets, focus, and the calls the window makes to its owner. Qt Test
 * runs init() before each test, and before each row of a test that has a _data twin, so every run
 * starts with a newly built, shown window. That window's callbacks write into _starts, _stops and
 * _scans, which the tests read after clicking, typing or calling the window directly. Resources
 * installed once at the beginning outlast all the windows, and a test that points the program at
 * another folder puts the shared one back.
 */
#include "gui/proximity_gui.h"
#include "gui/resources.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QItemDelegate>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>

using korvane::Settings;
// The apply_settings table keeps whole Settings values in a column, and QTest::addColumn and
// QFETCH handle a column's values through Qt's metatype system, so the type has to be declared to
// it at global scope, before its first use in a table.
Q_DECLARE_METATYPE(korvane::Settings)
using korvane::gui::CalibrationWindow;
using korvane::gui::DistanceSlider;
using korvane::gui::ProximityGUI;
namespace test = korvane::test;
using namespace korvane::gui::testing;
namespace theme = korvane::gui;
namespace ui = korvane::test::ui;

namespace {

// One call of a callback that hands over settings, copied at that moment. Besides the settings it
// holds what the window itself showed during the call, which can't be read any more once the click
// that caused it has returned.
struct StartCall {
    QString target;
    int threshold;
    double timeout;
    // Read from the window inside the callback. It tells a window that switches to active first
    // and then calls out from one that calls first; afterwards both would look alike.
    bool active_when_called;
    QString button_when_called;
    QString address;
    // The default lets a test that does not care about the idle option fill in the first six
    // values only, as changed_settings_reach_protection_at_once() does.
    std::optional<int> idle_seconds = std::nullopt;
};

// Reads the entries of the drop-down list, not the text in the edit field. The two can differ: a
// name typed by hand is in the field without being an entry, and an empty scan changes the entries
// while the field keeps its text.
QStringList choices(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

// Where each widget of the window is, to show that a change moved nothing
// else. A widget that goes meanwhile (a screen reader's announcement, replaced
// by the next one) is null then.
using Places = std::vector<std::pair<QPointer<QWidget>, QRect>>;

Places places_in(QWidget& window)
{
    Places places;
    // findChildren() goes down through all levels, so nested labels and the parts of the combo
    // box's own list are in the result too. Positions are mapped to the window rather than taken
    // from geometry(), which is relative to the parent: a card that moves with its content
    // untouched inside it then shows up for the content as well.
    for (QWidget* widget : window.findChildren<QWidget*>())
        places.emplace_back(widget, QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()));
    return places;
}

} // namespace

// One object of this class serves the whole run, so whatever a test leaves in a member would reach
// the next one unless init() resets it. Qt Test finds its tests among the private slots;
// button_named() and start_with() stand above that section and are therefore plain helpers, not
// tests.
class ProximityGuiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _resources;
    // A QPointer, because some tests make the window delete itself. It turns null when that
    // happens, which those tests check, and cleanup() can then delete it without a second
    // destruction.
    QPointer<ProximityGUI> _window;
    std::vector<StartCall> _starts;
    int _stops = 0;
    int _scans = 0;

    // Turns the button name of a table row into the widget. Names other than "scan" and
    // "calibrate" give the toggle, so the "activate" and "stop" rows both use "toggle" and differ
    // in the state the test puts the window in first.
    QPushButton* button_named(const QString& name) const
    {
        return name == QStringLiteral("scan")        ? ui::btn_scan(*_window)
               : name == QStringLiteral("calibrate") ? ui::btn_calibrate(*_window)
                                                     : ui::btn_toggle(*_window);
    }

    // Starts protection for a name without a mouse click, so pointer position and focus play no
    // part. Protection must be off beforehand: the call toggles, so with protection on it would
    // stop it and the check below would fail.
    void start_with(const QString& target)
    {
        ui::device_combo(*_window)->setEditText(target);
        _window->_toggle_protection();
        QVERIFY(_window->is_active);
    }

private slots:
    // Runs once, before the first init(). The returned QTemporaryDir is kept in a member because
    // its destructor removes the folder, and windows built by later tests still need it.
    void initTestCase()
    {
        _resources = installed_slider_pictures();
    }

    // Runs before every test and every table row. The records are emptied here as they belong to
    // the fixture, not to the window; without it a count such as _starts.size() would include the
    // starts of earlier rows.
    void init()
    {
        _starts.clear();
        _stops = 0;
        _scans = 0;
        // The start callback reads _window, which is assigned only when the constructor has
        // returned. It may therefore be called only after construction, which holds as long as the
        // window starts nothing by itself while it is being built.
        _window = new ProximityGUI(
            [this](const Settings& settings) {
                _starts.push_back({settings.target, settings.threshold, settings.timeout, _window->is_active,
                                   ui::btn_toggle(*_window)->text(), settings.address, settings.idle_seconds});
            },
            [this] { ++_stops; }, [this] { ++_scans; });
        // The window has to be shown: isVisible() is false for any child of a hidden window, and
        // many tests below tell a visible warning from a hidden one that way.
        _window->show();
    }

    // Does nothing for a window that has already destroyed itself, since the QPointer is null by
    // then and deleting null is allowed.
    void cleanup() { delete _window; }

    // The state before anyone touches the window. Other tests build on it, for example on the
    // threshold of -70 dBm, the delay of 1 s and the placeholder as the only entry of the list.
    void window_as_built()
    {
        QCOMPARE(_window->windowTitle(), QStringLiteral("Korvane"));
        QCOMPARE(_window->size(), QSize(430, 620));
        // Equal minimum and maximum sizes mean that the user can't resize the window, so the fixed
        // pixel positions used throughout these tests hold.
        QCOMPARE(_window->minimumSize(), _window->maximumSize());
        QVERIFY(!_window->is_active);
        QCOMPARE(ui::device_combo(*_window)->currentText(), QStringLiteral("<Wybierz lub skanuj>"));
        QCOMPARE(choices(ui::device_combo(*_window)), QStringList{QStringLiteral("<Wybierz lub skanuj>")});
        QVERIFY(ui::device_combo(*_window)->isEditable());
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: -70 dBm"));
        QCOMPARE(ui::slider_rssi(*_window)->get(), -70);
        QCOMPARE(ui::lbl_time(*_window)->text(), QStringLiteral("Czas: 1 s"));
        QCOMPARE(ui::slider_time(*_window)->value(), 1);
        QCOMPARE(ui::slider_time(*_window)->minimum(), 1);
        QCOMPARE(ui::slider_time(*_window)->maximum(), 10);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("●  Oczekuje na start"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::TEXT_SECONDARY));
        QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
        QCOMPARE(ui::btn_scan(*_window)->text(), QStringLiteral("🔍 Skanuj"));
        QCOMPARE(ui::btn_calibrate(*_window)->text(), QStringLiteral("⚙  Kalibruj dystans (~5 m)"));
        QCOMPARE(ui::btn_toggle(*_window)->size(), QSize(390, 50));
        QCOMPARE(ui::device_combo(*_window)->width(), 225);
        QCOMPARE(ui::btn_scan(*_window)->width(), 110);
        QCOMPARE(ui::btn_calibrate(*_window)->size(), QSize(220, 30));
        QCOMPARE(ui::slider_time(*_window)->width(), 310);
        // The margins are 16 pixels left and right and 12 above and below: 430 - 32 leaves a width
        // of 398, and 620 - 24 a height of 596. The toggle, 390 wide, fits into that.
        QCOMPARE(ui::main(*_window)->geometry(), QRect(16, 12, 430 - 32, 620 - 24));
        // The point (3, 3) lies in the margin outside the main frame, which begins at (16, 12), so
        // it shows the window's own background.
        QCOMPARE(painted_colour(_window, {3, 3}), QColor(theme::BG_DARK));
        QCOMPARE(painted_colour(ui::btn_toggle(*_window), {12, 25}), QColor(theme::SUCCESS));
    }

    // Each window class has its own meta object, so Qt finds it by its type.
    void window_classes_are_known_to_qt()
    {
        // Held as a plain QWidget pointer so that the cast below has to find the derived class at
        // run time. A class without its own Q_OBJECT would report the name of its base class in
        // className().
        QWidget* window = _window;
        QCOMPARE(qobject_cast<ProximityGUI*>(window), _window.data());
        QCOMPARE(window->metaObject()->className(), "korvane::gui::ProximityGUI");
        auto* slider = window->findChild<DistanceSlider*>();
        QVERIFY(slider != nullptr);
        QCOMPARE(slider->metaObject()->className(), "korvane::gui::DistanceSlider");
        QVERIFY(window->findChild<CalibrationWindow*>() == nullptr);
        ui::device_combo(*_window)->setEditText(QStringLiteral("A"));
        QTest::mouseClick(ui::btn_calibrate(*_window), Qt::LeftButton);
        // Finding it with findChild() also shows that the calibration window is a child of the
        // main window, so it is deleted together with it in cleanup().
        auto* calibration = window->findChild<CalibrationWindow*>();
        QVERIFY(calibration != nullptr);
        QCOMPARE(calibration->metaObject()->className(), "korvane::gui::CalibrationWindow");
    }

    // Everything must fit: the last widget ends inside the main frame.
    void nothing_is_clipped()
    {
        // QRect::bottom() is the last row inside the rectangle. With a main frame 596 pixels high
        // the toggle may end at row 590 at the latest: 590 + 5 is below 596, 591 + 5 is not.
        const QRect toggle = ui::btn_toggle(*_window)->geometry();
        QVERIFY2(toggle.bottom() + 5 < ui::main(*_window)->height(), qPrintable(QString::number(toggle.bottom())));
        const ProximityGUI& window = *_window;
        // The element type is spelled out because the list mixes labels, sliders and a button;
        // from pointers of different types the compiler could not deduce one.
        for (QWidget* w : std::initializer_list<QWidget*>{ui::lbl_rssi(window), ui::slider_rssi(window),
                                                         ui::btn_calibrate(window), ui::lbl_calibrate_status(window),
                                                         ui::lbl_time(window), ui::slider_time(window),
                                                         ui::lbl_live_rssi(window)}) {
            // A layout that runs out of room squeezes widgets below the height they ask for, which
            // cuts their text. The size hint is therefore the least height accepted here.
            QVERIFY(w->height() >= w->sizeHint().height());
        }
    }

    // A long error keeps to its card in at most two lines, and nothing below
    // the card moves.
    void long_status_stays_inside_its_card_data()
    {
        // The second column is the number of lines to be seen on the screen, not the number the
        // whole error would need. Longer errors also expect 2, since the rest is cut off.
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("lines");
        QTest::newRow("short") << QStringLiteral("Brak") << 1;
        QTest::newRow("Qt's missing adapter") << QStringLiteral("Brak poprawnego adaptera Bluetooth.") << 2;
        QTest::newRow("Qt's longest, cut short")
            << QStringLiteral("Przynajmniej jedna metoda wykrywania urządzeń na tej platformie nie jest obsługiwana")
            << 2;
        // The prefix of 23 characters and the 80 X make 103 characters without a space, so
        // wrapping between words can't help here; the line has to break, or end, inside the word.
        QTest::newRow("one long word") << QStringLiteral("org.bluez.Error.Failed:%1").arg(QString(80, u'X')) << 2;
    }

    void long_status_stays_inside_its_card()
    {
        QFETCH(QString, error);
        QFETCH(int, lines);
        QWidget* card = ui::lbl_live_rssi(*_window)->parentWidget();
        const QRect card_before = card->geometry();
        const QRect toggle_before = ui::btn_toggle(*_window)->geometry();

        // The failure is reported without a start before it, which keeps the toggle green. Events
        // are processed afterwards because a layout change is carried out later through a posted
        // event; comparing the places at once could miss a move.
        _window->protection_failed(error);
        QCoreApplication::processEvents();

        // The label's text keeps the complete error even where the drawing is cut, so text() can't
        // tell how many lines are visible. That is why the lines are counted in the picture below.
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⚠  Bluetooth: ") + error);
        QCOMPARE(card->geometry(), card_before);
        QCOMPARE(ui::btn_toggle(*_window)->geometry(), toggle_before);
        const QImage shot = _window->grab().toImage();
        // The card without the one-pixel border on each side, in window coordinates: the corner
        // moves in by (1, 1) and the size shrinks by 2 in each direction.
        const QRect inside(card->mapTo(_window, QPoint(1, 1)), card->size() - QSize(2, 2));
        const QColor danger(theme::DANGER);
        // Letter edges are blended with the background, so an exact comparison would miss much of
        // the text. A pixel counts when red, green and blue are each less than 40 away from the
        // DANGER colour.
        const auto is_danger = [&](int x, int y) {
            const QColor pixel = shot.pixelColor(x, y);
            return std::abs(pixel.red() - danger.red()) < 40 && std::abs(pixel.green() - danger.green()) < 40
                   && std::abs(pixel.blue() - danger.blue()) < 40;
        };
        // Counts lines of text as unbroken runs of pixel rows that contain some. Rows with text,
        // text, nothing, text give 2: the count goes up only on entering a run, and an empty row
        // ends it.
        int text_rows = 0;
        bool in_text = false;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            bool row_has_text = false;
            // Goes over the full width of the window, not only of the card, so that text running
            // out of the card to the left or right is found and fails the check inside the loop.
            for (int x = 0; x < shot.width(); ++x) {
                if (!is_danger(x, y))
                    continue;
                QVERIFY2(inside.contains(x, y), qPrintable(QStringLiteral("text at %1,%2").arg(x).arg(y)));
                row_has_text = true;
            }
            if (row_has_text && !in_text)
                ++text_rows;
            in_text = row_has_text;
        }
        QCOMPARE(text_rows, lines);
    }

    // The rows vary what matters when a line is split into parts: a symbol in front, in the
    // middle, missing its space, or made of two characters, and the longest numbers a live line
    // gets here.
    void one_line_status_is_drawn_as_a_whole_line_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("live") << QStringLiteral("🟢  EMA: -61.0 dBm  │  Live: -60 dBm");
        QTest::newRow("live, widest") << QStringLiteral("🟢  EMA: -100.0 dBm  │  Live: -100 dBm");
        QTest::newRow("locked") << QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");
        QTest::newRow("starting") << QStringLiteral("⏳  Uruchamianie…");
        QTest::newRow("stopped") << QStringLiteral("●  Zatrzymano");
        QTest::newRow("warning") << QStringLiteral("⚠  Bluetooth: No adapter");
        // U+FE0F asks for the emoji form of the character before it. Both together are one drawn
        // symbol, so they must stay in the same part when the line is divided.
        QTest::newRow("emoji with its selector") << QStringLiteral("\u26A0\uFE0F  Bluetooth: off");
        QTest::newRow("no symbol first") << QStringLiteral("Bluetooth: 🟢  on");
        QTest::newRow("symbol without a space") << QStringLiteral("🟢EMA");
    }

    // The status line is drawn in parts for speed; it must look exactly like
    // the whole line QPainter::drawText centres in the same place.
    void one_line_status_is_drawn_as_a_whole_line()
    {
        QFETCH(QString, status);
        QLabel* label = ui::lbl_live_rssi(*_window);
        // The reference picture starts from the label's own empty background, so the two pictures
        // can differ only in how the text was drawn.
        label->clear();
        QImage expected = label->grab().toImage();
        {
            // The painter lives in a block of its own so that painting on the image has ended
            // before the image is compared.
            QPainter painter(&expected);
            painter.setFont(label->font());
            painter.setPen(label->palette().color(QPalette::WindowText));
            const QRect box = label->contentsRect();
            const QFontMetrics metrics(label->font());
            // The box is only one line high and placed by whole-number division, as a difference
            // of one pixel would fail the comparison. For a label 40 pixels high and a font of 17,
            // the line starts (40 - 17) / 2 = 11 pixels down.
            painter.drawText(QRect(box.left(), box.top() + (box.height() - metrics.height()) / 2, box.width(),
                                   metrics.height()),
                             Qt::AlignCenter, status);
        }
        label->setText(status);
        QCOMPARE(label->grab().toImage(), expected);
        // Drawn again from what was laid out the first time.
        label->setText(status + u' ');
        // The same line with a space at the end was set in between, so coming back to the first
        // text is a real change and the label has to draw it anew.
        label->setText(status);
        QCOMPARE(label->grab().toImage(), expected);
    }

    // Fewer rows than in the test above, as the background is the subject here: a live line, a
    // line in another colour, and one with its symbol in the middle.
    void status_card_is_its_own_background_under_the_line_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("live") << QStringLiteral("🟢  EMA: -61.0 dBm  │  Live: -60 dBm");
        QTest::newRow("locked") << QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");
        QTest::newRow("no symbol first") << QStringLiteral("Bluetooth: 🟢  on");
    }

    // The status text is drawn over a fill of its own, not over the card: the
    // card must look as the card alone with the line drawn over it.
    void status_card_is_its_own_background_under_the_line()
    {
        QFETCH(QString, status);
        QFrame* card = ui::card_status(*_window);
        QLabel* label = ui::lbl_live_rssi(*_window);
        label->setText(status);
        const QImage shown = card->grab().toImage();
        QPixmap expected(shown.size());
        // The size of the grabbed image is in device pixels. With the same ratio set on the
        // pixmap, rendering and painting below use the widget's own coordinates; on a display with
        // ratio 2 they would otherwise fill only a quarter of it.
        expected.setDevicePixelRatio(shown.devicePixelRatio());
        // The card has rounded corners, and what lies outside them is not painted. A new pixmap
        // has undefined content, so it needs a known, transparent start for the corners to compare
        // equal.
        expected.fill(Qt::transparent);
        // The card alone, without the label.
        card->render(&expected, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        {
            QPainter painter(&expected);
            painter.setFont(label->font());
            painter.setPen(label->palette().color(QPalette::WindowText));
            // contentsRect() is relative to the label, while the painter draws on a picture of the
            // card. Adding the label's position translates between them, which is right as long as
            // the label is a direct child of the card.
            const QRect box = label->contentsRect().translated(label->pos());
            const QFontMetrics metrics(label->font());
            painter.drawText(QRect(box.left(), box.top() + (box.height() - metrics.height()) / 2, box.width(),
                                   metrics.height()),
                             Qt::AlignCenter, status);
        }
        // QImage compares the pixel format along with the content, so two pictures that look the
        // same would count as different without this conversion.
        QCOMPARE(shown, expected.toImage().convertToFormat(shown.format()));
    }

    // The live value changes several times a second: its text is painted
    // again, the card under it with its rounded border is not.
    void a_new_live_value_repaints_only_the_text()
    {
        start_with(QStringLiteral("A"));
        // A window that is not yet exposed gets no paint events, so the counters would stay at 0
        // whatever the label did.
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        // The first value replaces the starting text and its colour. That change is drawn before
        // the counters exist, so they see only the step from one live value to the next.
        _window->update_live_status(-61.0, -60, false);
        QCoreApplication::processEvents();
        PaintCounter card(ui::card_status(*_window));
        PaintCounter text(ui::lbl_live_rssi(*_window));
        _window->update_live_status(-60.5, -59, false);
        // Waits until the text has been painted, then lets the remaining events through, so that a
        // repaint of the card that comes late is still counted before the comparison with 0.
        QTRY_VERIFY(text.paints > 0);
        QCoreApplication::processEvents();
        QCOMPARE(card.paints, 0);
    }

    // Nothing moves when the live value changes, so nothing is laid out again.
    void a_new_live_value_lays_out_nothing()
    {
        start_with(QStringLiteral("A"));
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        _window->update_live_status(-61.0, -60, false);
        // What the start left to lay out is done first.
        QTest::qWait(20);
        QLabel* label = ui::lbl_live_rssi(*_window);
        const QRect place = label->geometry();
        // Watches the window and the status card for layout requests. The counter is installed
        // only after the wait above, so requests left over from the start are not counted.
        EventCounter layouts(QEvent::LayoutRequest, {_window.data(), ui::card_status(*_window)});
        _window->update_live_status(-60.5, -59, false);
        QCoreApplication::processEvents();
        // Two updates, each followed by its own round of events: Qt merges layout requests that
        // are still pending, and a request is counted only when it is delivered.
        _window->update_live_status(-59.0, -58, false);
        QCoreApplication::processEvents();
        QCOMPARE(layouts.count, 0);
        QCOMPARE(label->geometry(), place);
    }

    // The toggle has two rows because its colours depend on the state: SUCCESS while protection is
    // off, DANGER while it is on. The colours are kept as text and turned into QColor in the test.
    void button_colours_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("normal");
        QTest::addColumn<QString>("hover");
        QTest::newRow("scan") << "scan" << false << theme::ACCENT << theme::ACCENT_HOVER;
        QTest::newRow("calibrate") << "calibrate" << false << theme::WARNING << theme::WARNING_HOVER;
        QTest::newRow("activate") << "toggle" << false << theme::SUCCESS << theme::SUCCESS_HOVER;
        QTest::newRow("stop") << "toggle" << true << theme::DANGER << theme::DANGER_HOVER;
    }

    void button_colours()
    {
        QFETCH(QString, button);
        QFETCH(bool, active);
        QFETCH(QString, normal);
        QFETCH(QString, hover);
        if (active) {
            start_with(QStringLiteral("A"));
        }
        QPushButton* target = button_named(button);
        // Near the left edge at half height, so that the sample is taken from the button's face
        // and not from a letter of the caption.
        const QPoint inside(12, target->height() / 2);
        // The pointer is moved away first, as it may still rest over the button from an earlier
        // row and show the hover colour. The comparisons retry because the repaint follows the
        // mouse event with some delay.
        QTest::mouseMove(ui::lbl_live_rssi(*_window), QPoint(2, 2));
        QTRY_COMPARE(painted_colour(target, inside), QColor(normal));
        QTest::mouseMove(target, inside);
        QTRY_COMPARE(painted_colour(target, inside), QColor(hover));
        // Disabled wins over hover.
        target->setEnabled(false);
        QCOMPARE(painted_colour(target, inside), QColor(theme::CARD_BORDER));
    }

    // Keyboard focus adds a thin ring and changes no colour of the face.
    void focused_buttons_keep_their_colours_data() { button_colours_data(); }
    // Shares the rows of button_colours(), so a new button colour added there is checked with
    // focus as well.
    void focused_buttons_keep_their_colours()
    {
        QFETCH(QString, button);
        QFETCH(bool, active);
        QFETCH(QString, normal);
        QFETCH(QString, hover);
        if (active) {
            start_with(QStringLiteral("A"));
        }
        QPushButton* target = button_named(button);
        // The middle of the topmost pixel row, where the ring is drawn. It is checked without
        // focus first, so that the later change of colour there is known to come from the focus.
        const QPoint top_edge(target->width() / 2, 0);
        QTest::mouseMove(ui::lbl_live_rssi(*_window), QPoint(2, 2));
        QTRY_COMPARE(painted_colour(target, top_edge), QColor(normal));
        target->setFocus(Qt::TabFocusReason);
        QVERIFY(target->hasFocus());
        // Four points just inside the face. For the toggle of 390 by 50 they are (12, 25), (378,
        // 25), (195, 3) and (195, 46), so at the top and the bottom the ring may be at most three
        // pixels thick.
        const QList<QPoint> face{{12, target->height() / 2}, {target->width() - 12, target->height() / 2},
                                 {target->width() / 2, 3}, {target->width() / 2, target->height() - 4}};
        for (const QPoint& point : face) {
            QCOMPARE(painted_colour(target, point), QColor(normal));
        }
        QCOMPARE(painted_colour(target, top_edge), QColor(theme::FOCUS_OUTLINE));
        QTest::mouseMove(target, face.front());
        // Only the first point is waited for. Once it shows the hover colour the button has been
        // repainted, and the other points can be compared directly.
        QTRY_COMPARE(painted_colour(target, face.front()), QColor(hover));
        for (const QPoint& point : face) {
            QCOMPARE(painted_colour(target, point), QColor(hover));
        }
    }

    // A click acts without taking the focus, so it leaves no ring behind.
    void clicked_button_keeps_no_ring()
    {
        ui::device_combo(*_window)->setEditText(QStringLiteral("A"));
        QTest::mouseClick(ui::btn_toggle(*_window), Qt::LeftButton);
        QVERIFY(_window->is_active);
        QVERIFY(!ui::btn_toggle(*_window)->hasFocus());
        // Takes the pointer off the button, which would otherwise show the hover colour. The point
        // checked next is in the top pixel row, where a focus ring would replace DANGER.
        QTest::mouseMove(ui::lbl_live_rssi(*_window), QPoint(2, 2));
        QTRY_COMPARE(painted_colour(ui::btn_toggle(*_window), {ui::btn_toggle(*_window)->width() / 2, 0}),
                     QColor(theme::DANGER));
    }

    // Colour emoji ignore the text colour; dimmed, no pixel of a disabled
    // button is brighter than its dimmed text, and the emoji still shows.
    void disabled_buttons_dim_their_emoji_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("state");
        QTest::newRow("scan") << "scan" << "";
        QTest::newRow("scanning") << "scan" << "scanning";
        QTest::newRow("calibrate") << "calibrate" << "";
        QTest::newRow("activate") << "toggle" << "";
        QTest::newRow("stop") << "toggle" << "active";
    }

    // Measures the brightest pixel of the whole button and, separately, the brightest within the
    // columns of the emoji. The first must not exceed the dimmed text, the second must stand out
    // from the face; the second check is needed since an emoji that vanished would pass the first.
    void disabled_buttons_dim_their_emoji()
    {
        QFETCH(QString, button);
        QFETCH(QString, state);
        // A scan in progress changes the caption to another emoji and disables the button by
        // itself; the setEnabled(false) below then has no effect in this row.
        if (state == QStringLiteral("scanning")) {
            QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        } else if (state == QStringLiteral("active")) {
            start_with(QStringLiteral("A"));
        }
        QPushButton* target = button_named(button);
        target->setEnabled(false);
        const QImage image = target->grab().toImage();
        const QColor text_colour(theme::TEXT_SECONDARY);
        const QColor face(theme::CARD_BORDER);
        const QFontMetrics metrics(target->font());
        // The caption up to its first space, which is the emoji: "🔍 Skanuj" gives "🔍".
        const QString emoji = target->text().section(u' ', 0, 0);
        // The caption is centred, so its left end follows from its width. In a button 390 wide
        // with a caption of 150 it begins at (390 - 150) / 2 = 120; an emoji 20 wide then covers
        // the columns 120 to 139.
        const int text_left = (target->width() - metrics.horizontalAdvance(target->text())) / 2;
        const int emoji_right = text_left + metrics.horizontalAdvance(emoji);
        int brightest = 0;
        int brightest_in_emoji = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const int lightness = image.pixelColor(x, y).lightness();
                brightest = std::max(brightest, lightness);
                if (x >= text_left && x < emoji_right) {
                    brightest_in_emoji = std::max(brightest_in_emoji, lightness);
                }
            }
        }
        QVERIFY2(brightest <= text_colour.lightness(),
                 qPrintable(QStringLiteral("lightness %1 above the text's %2").arg(brightest).arg(
                     text_colour.lightness())));
        // A margin of 20 on the lightness scale of 0 to 255 keeps slight differences at the edges
        // of the face from being taken for a drawn emoji.
        QVERIFY2(brightest_in_emoji > face.lightness() + 20, "the emoji is not drawn");
    }

    // The list shows its items in its own, smaller font, not the field's.
    void device_list_uses_its_own_font()
    {
        QComboBox* combo = ui::device_combo(*_window);
        _window->update_devices_list({QStringLiteral("Mi Band 7"), QStringLiteral("Łukasz – Pixel 8")});
        QCOMPARE(combo->view()->font().pointSize(), 11);
        // The expected row height is worked out by hand with Qt's own delegate, once in the list's
        // font of 11 points and once in the field's font, and then compared with the height the
        // list really uses.
        QStyleOptionViewItem option;
        option.initFrom(combo->view());
        option.font = theme::ui_font(11);
        option.fontMetrics = QFontMetrics(option.font);
        const QModelIndex first = combo->model()->index(0, 0);
        const QSize in_list_font = QItemDelegate().sizeHint(option, first);
        option.font = combo->font();
        option.fontMetrics = QFontMetrics(option.font);
        // Makes sure that the two fonts give different heights. If they were equal, the last
        // comparison would hold whichever font the list used.
        QVERIFY(QItemDelegate().sizeHint(option, first).height() > in_list_font.height());
        QCOMPARE(combo->view()->sizeHintForRow(0), in_list_font.height());
    }

    // The toggle refuses an empty text and whatever begins with "<", not only the two known
    // placeholders. The merging of a scan result is narrower: there "<x>" is kept like a chosen
    // device, as device_list_merge_data() shows.
    void toggle_without_a_device_warns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("initial placeholder") << QStringLiteral("<Wybierz lub skanuj>");
        QTest::newRow("nothing found") << QStringLiteral("<Nie znaleziono>");
        QTest::newRow("empty") << QString();
        QTest::newRow("any text opening with <") << QStringLiteral("<typed");
    }

    void toggle_without_a_device_warns()
    {
        QFETCH(QString, text);
        ui::device_combo(*_window)->setEditText(text);
        QTest::mouseClick(ui::btn_toggle(*_window), Qt::LeftButton);
        QVERIFY(!_window->is_active);
        QVERIFY(_starts.empty());
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⚠  Wybierz urządzenie!"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::WARNING));
        QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
    }

    // Follows one full round through the real button: the chosen values go out with the start, the
    // window turns to its active look, and the second click brings everything back and calls the
    // stop callback once.
    void toggle_starts_and_stops()
    {
        ui::device_combo(*_window)->setEditText(QStringLiteral("Mi Band 7"));
        ui::slider_rssi(*_window)->set(-65);
        ui::slider_time(*_window)->setValue(7);
        QTest::mouseClick(ui::btn_toggle(*_window), Qt::LeftButton);

        QCOMPARE(_starts.size(), std::size_t(1));
        const StartCall& call = _starts.front();
        QCOMPARE(call.target, QStringLiteral("Mi Band 7"));
        QCOMPARE(call.threshold, -65);
        // The slider holds whole seconds, while the settings carry the delay as a floating-point
        // number: 7 arrives as 7.0.
        QCOMPARE(call.timeout, 7.0);
        // Both values were taken inside the callback. They fix the order of a start: the window is
        // already active and its button already offers to stop when the owner is called, so the
        // callback can rely on that state.
        QVERIFY(call.active_when_called);
        QCOMPARE(call.button_when_called, QStringLiteral("⏹  Zatrzymaj Ochronę"));
        QVERIFY(_window->is_active);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⏳  Uruchamianie…"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::TEXT_PRIMARY));
        QCOMPARE(painted_colour(ui::btn_toggle(*_window), {12, 25}), QColor(theme::DANGER));
        QCOMPARE(_stops, 0);

        QTest::mouseClick(ui::btn_toggle(*_window), Qt::LeftButton);
        QVERIFY(!_window->is_active);
        QCOMPARE(_stops, 1);
        QCOMPARE(_starts.size(), std::size_t(1));
        QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("●  Zatrzymano"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::TEXT_SECONDARY));
        QCOMPARE(painted_colour(ui::btn_toggle(*_window), {12, 25}), QColor(theme::SUCCESS));
    }

    // Protection follows the text of the field, whether or not it was ever found by a scan. The
    // typed name does not become an entry of the list either, which still holds only the
    // placeholder.
    void typed_device_name_is_the_target()
    {
        ui::device_combo(*_window)->setFocus();
        // Typing replaces selected text. The selection makes sure that the target is the typed
        // name alone, with nothing left of the placeholder.
        ui::device_combo(*_window)->lineEdit()->selectAll();
        QTest::keyClicks(ui::device_combo(*_window)->lineEdit(), QStringLiteral("Zegarek Lucji"));
        _window->_toggle_protection();
        QCOMPARE(_starts.size(), std::size_t(1));
        QCOMPARE(_starts.front().target, QStringLiteral("Zegarek Lucji"));
        QCOMPARE(choices(ui::device_combo(*_window)), QStringList{QStringLiteral("<Wybierz lub skanuj>")});
    }

    void scan_click_waits_for_the_list()
    {
        QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        QCOMPARE(_scans, 1);
        QVERIFY(!ui::btn_scan(*_window)->isEnabled());
        QCOMPARE(ui::btn_scan(*_window)->text(), QStringLiteral("⏳ Szukam…"));
        // An empty result ends the scan just as a full one does. The button depends on this call:
        // it stays disabled from the click until a list arrives.
        _window->update_devices_list({});
        QVERIFY(ui::btn_scan(*_window)->isEnabled());
        QCOMPARE(ui::btn_scan(*_window)->text(), QStringLiteral("🔍 Skanuj"));
    }

    // A device already in the field survives a scan and is put in front if the scan missed it: "C"
    // with A and B found gives C, A, B. A placeholder or an empty field gives way to the first
    // device found.
    void device_list_merge_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QStringList>("expected_choices");
        QTest::addColumn<QString>("expected_text");
        const QString initial = QStringLiteral("<Wybierz lub skanuj>");
        const QString none = QStringLiteral("<Nie znaleziono>");
        const QString a = QStringLiteral("A");
        const QString b = QStringLiteral("B");
        QTest::newRow("chosen device kept in front") << "C" << QStringList{a, b}
                                                     << QStringList{QStringLiteral("C"), a, b} << "C";
        QTest::newRow("chosen device found") << "B" << QStringList{a, b} << QStringList{a, b} << "B";
        QTest::newRow("placeholder takes the first") << initial << QStringList{a} << QStringList{a} << "A";
        QTest::newRow("nothing-found takes the first") << none << QStringList{b, a} << QStringList{b, a} << "B";
        QTest::newRow("empty text takes the first") << "" << QStringList{a, b} << QStringList{a, b} << "A";
        // Here the list and the field part: the only entry becomes the nothing-found placeholder,
        // while the field keeps "C", so an empty scan does not lose the choice.
        QTest::newRow("empty list keeps the choice") << "C" << QStringList{} << QStringList{none} << "C";
        QTest::newRow("empty list keeps the placeholder") << initial << QStringList{} << QStringList{none}
                                                          << initial;
        // Device names are compared exactly, so "a" is not taken for the "A" that was found and
        // both end up in the list, the chosen one first.
        QTest::newRow("names are case-sensitive") << "a" << QStringList{a} << QStringList{QStringLiteral("a"), a}
                                                  << "a";
        QTest::newRow("other text in brackets is a choice") << "<x>" << QStringList{a}
                                                            << QStringList{QStringLiteral("<x>"), a} << "<x>";
    }

    void device_list_merge()
    {
        QFETCH(QString, shown);
        QFETCH(QStringList, devices);
        QFETCH(QStringList, expected_choices);
        QFETCH(QString, expected_text);
        ui::device_combo(*_window)->setEditText(shown);
        _window->update_devices_list(devices);
        QCOMPARE(choices(ui::device_combo(*_window)), expected_choices);
        QCOMPARE(ui::device_combo(*_window)->currentText(), expected_text);
    }

    // Reports may still arrive after a stop. Neither a live value nor a lock may then replace the
    // resting text, before the first start as well as after a run.
    void live_status_is_ignored_while_inactive()
    {
        _window->update_live_status(-60.0, -58, false);
        _window->update_live_status(0, 0, true);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("●  Oczekuje na start"));
        start_with(QStringLiteral("A"));
        _window->_toggle_protection();
        _window->update_live_status(-60.0, -58, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("●  Zatrzymano"));
    }

    void locked_then_live_again()
    {
        start_with(QStringLiteral("A"));
        // With the last argument true the report means a lock, and the two numbers are not shown;
        // the zeros are only there to fill their places.
        _window->update_live_status(0, 0, true);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::DANGER));
        _window->update_live_status(-61.0, -60, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -61.0 dBm  │  Live: -60 dBm"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::SUCCESS));
        QVERIFY(_window->is_active);
    }

    // The smoothed value is rounded to one decimal and keeps a zero there, the current one is a
    // whole number. So -63.44 reads -63.4, -59.96 carries over to -60.0, and -100.04 becomes
    // -100.0.
    void live_text_format_data()
    {
        QTest::addColumn<double>("smoothed");
        QTest::addColumn<int>("current");
        QTest::addColumn<QString>("text");
        QTest::newRow("one decimal") << -63.44 << -61 << "🟢  EMA: -63.4 dBm  │  Live: -61 dBm";
        QTest::newRow("rounds up") << -59.96 << -60 << "🟢  EMA: -60.0 dBm  │  Live: -60 dBm";
        QTest::newRow("whole number") << -70.0 << -72 << "🟢  EMA: -70.0 dBm  │  Live: -72 dBm";
        QTest::newRow("three digits") << -100.04 << -101 << "🟢  EMA: -100.0 dBm  │  Live: -101 dBm";
    }

    void live_text_format()
    {
        QFETCH(double, smoothed);
        QFETCH(int, current);
        QFETCH(QString, text);
        start_with(QStringLiteral("A"));
        _window->update_live_status(smoothed, current, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), text);
    }

    // Polish writes a decimal comma, so a text formatted by the default locale would read "-63,4"
    // instead of "-63.4".
    void live_text_ignores_the_locale()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::Polish));
        start_with(QStringLiteral("A"));
        _window->update_live_status(-63.44, -61, false);
        // Put back before the comparison, since QCOMPARE leaves the function when it fails and the
        // Polish default would then stay for the tests that follow.
        QLocale::setDefault(saved);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -63.4 dBm  │  Live: -61 dBm"));
    }

    // The reader's table (tst_settings) holds what a file may say; this is how
    // the window shows what the reader gives.
    void apply_settings_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<QString>("rssi_label");
        QTest::addColumn<int>("delay");
        QTest::addColumn<QString>("time_label");
        const QString initial = QStringLiteral("<Wybierz lub skanuj>");
        QTest::newRow("all values") << Settings{QStringLiteral("Mi Band 7"), -62, 4.0} << "Mi Band 7" << -62
                                    << "Próg: -62 dBm" << 4 << "Czas: 4 s";
        QTest::newRow("the ends of the ranges") << Settings{{}, -90, 10.0} << initial << -90 << "Próg: -90 dBm" << 10
                                                << "Czas: 10 s";
        // The delay slider has whole seconds only, so 7.6 goes to the nearest, 8, and the label
        // shows the slider's value, not the one from the settings. An empty target, here and in
        // the row above, leaves the placeholder in the field.
        QTest::newRow("timeout snapped to the slider") << Settings{{}, -70, 7.6} << initial << -70 << "Próg: -70 dBm"
                                                       << 8 << "Czas: 8 s";
        QTest::newRow("the defaults") << Settings{} << initial << -70 << "Próg: -70 dBm" << 1 << "Czas: 1 s";
    }

    void apply_settings()
    {
        QFETCH(Settings, settings);
        QFETCH(QString, text);
        QFETCH(int, threshold);
        QFETCH(QString, rssi_label);
        QFETCH(int, delay);
        QFETCH(QString, time_label);
        _window->apply_settings(settings);
        QCOMPARE(ui::device_combo(*_window)->currentText(), text);
        // The applied name replaces the placeholder as the only entry of the list, so it can be
        // chosen again before any scan has run.
        QCOMPARE(choices(ui::device_combo(*_window)), QStringList{text});
        QCOMPARE(ui::slider_rssi(*_window)->get(), threshold);
        QCOMPARE(ui::lbl_rssi(*_window)->text(), rssi_label);
        QCOMPARE(ui::slider_time(*_window)->value(), delay);
        QCOMPARE(ui::lbl_time(*_window)->text(), time_label);
        // Applying settings only fills in the window. Protection stays off and the start callback
        // is not called, even when the settings name a device.
        QVERIFY(!_window->is_active);
        QVERIFY(_starts.empty());
    }

    void user_changes_update_the_labels()
    {
        // The distance slider is a drawn canvas, so it is operated by position. Its scale falls
        // from left to right: x = 340 gives -90 dBm here, and x = 10 gives -40 in
        // changed_settings_reach_protection_at_once().
        QTest::mouseClick(ui::canvas(*ui::slider_rssi(*_window)), Qt::LeftButton, Qt::NoModifier, QPoint(340, 26));
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: -90 dBm"));

        ui::slider_time(*_window)->setValue(5);
        // A value set from code moves the slider but leaves its label, so the label still says 1 s
        // at a value of 5. The key press that follows counts as the user's change: it goes on from
        // 5 to 6 and updates the label.
        QCOMPARE(ui::lbl_time(*_window)->text(), QStringLiteral("Czas: 1 s"));
        ui::slider_time(*_window)->setFocus();
        QTest::keyClick(ui::slider_time(*_window), Qt::Key_Right);
        QCOMPARE(ui::slider_time(*_window)->value(), 6);
        QCOMPARE(ui::lbl_time(*_window)->text(), QStringLiteral("Czas: 6 s"));
        QTest::keyClick(ui::slider_time(*_window), Qt::Key_End);
        QCOMPARE(ui::lbl_time(*_window)->text(), QStringLiteral("Czas: 10 s"));
    }

    void protection_failure_turns_inactive_without_stopping()
    {
        start_with(QStringLiteral("A"));
        _window->protection_failed(QStringLiteral("adapter wyłączony"));
        QVERIFY(!_window->is_active);
        // The failure is reported by protection, so the window does not ask it to stop; the stop
        // callback is kept for the user's own click.
        QCOMPARE(_stops, 0);
        QCOMPARE(ui::btn_toggle(*_window)->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
        QCOMPARE(painted_colour(ui::btn_toggle(*_window), {12, 25}), QColor(theme::SUCCESS));
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⚠  Bluetooth: adapter wyłączony"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::DANGER));
        // A later start works as usual.
        _window->_toggle_protection();
        QCOMPARE(_starts.size(), std::size_t(2));
    }

    // A lost scan does not end the run, unlike protection_failed(): the window stays active, and
    // the next live value replaces the warning without another start.
    void lost_scan_shows_while_active_only()
    {
        _window->scan_lost(QStringLiteral("brak adaptera"));
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("●  Oczekuje na start"));
        start_with(QStringLiteral("A"));
        _window->scan_lost(QStringLiteral("brak adaptera"));
        QVERIFY(_window->is_active);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⚠  Bluetooth: brak adaptera"));
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::DANGER));
        _window->update_live_status(-50.0, -50, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -50.0 dBm  │  Live: -50 dBm"));
    }

    // Its own line under the live values, in the status card, in DANGER with
    // the time of the last failure, until a lock succeeds or protection
    // stops; the live values go on beside it and the card keeps its size.
    void failed_lock_stays_beside_the_live_values_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("a lock that works") << "lock";
        QTest::newRow("protection stopped") << "stop";
        QTest::newRow("protection paused") << "pause";
        QTest::newRow("protection that cannot go on") << "failed";
    }

    void failed_lock_stays_beside_the_live_values()
    {
        QFETCH(QString, ending);
        QTime now(14, 32, 59);
        // The window asks this function for the time. It reads the local variable by reference, so
        // the test can move the clock from 14:32 to 14:40 by a simple assignment.
        _window->wall_clock = [&now] { return QDateTime(QDate(2026, 12, 21), now); };
        QLabel* failure = ui::lbl_lock_failed(*_window);
        QLabel* status = ui::lbl_live_rssi(*_window);
        _window->lock_failed();
        // Without a running protection the report is ignored, so no failure line is waiting when
        // the first start comes.
        QVERIFY(failure->isHidden());

        start_with(QStringLiteral("A"));
        _window->update_live_status(-60.0, -60, false);
        QApplication::processEvents();
        const QRect card = ui::card_status(*_window)->geometry();
        // Hidden to the tray when it fails, shown later.
        _window->hide();
        _window->lock_failed();
        _window->show();
        QVERIFY(failure->isVisible());
        // The seconds are dropped, not rounded: 14:32:59 reads 14:32.
        QCOMPARE(failure->text(), QStringLiteral("⚠  Blokada nie powiodła się (14:32)"));
        QCOMPARE(text_colour(failure), QColor(theme::DANGER));
        QCOMPARE(status->text(), QStringLiteral("🟢  EMA: -60.0 dBm  │  Live: -60 dBm"));

        // The reports go on, and so does the failure.
        now = QTime(14, 40);
        _window->update_live_status(-80.0, -81, false);
        QCOMPARE(status->text(), QStringLiteral("🟢  EMA: -80.0 dBm  │  Live: -81 dBm"));
        QVERIFY(failure->isVisible());
        _window->lock_failed();
        QCOMPARE(failure->text(), QStringLiteral("⚠  Blokada nie powiodła się (14:40)"));
        QCOMPARE(_window->protection_state().look, korvane::gui::ProtectionState::Look::problem);

        // Under the live line, inside the card, which neither grows nor moves.
        QApplication::processEvents();
        QCOMPARE(ui::card_status(*_window)->geometry(), card);
        // The failure line is a child of the status label, so its geometry is relative to that
        // label, and the picture of the label taken below contains both lines.
        QVERIFY(status->rect().contains(failure->geometry()));
        QVERIFY(failure->geometry().top() > status->height() / 3);
        const QImage painted = status->grab().toImage();
        // Looks for the lowest row with the live colour and the highest row with the failure
        // colour. The starting values, -1 and the height of the picture, lie outside it and remain
        // if a colour is never found, which the first check below tells apart from a wrong order.
        int lowest_live = -1;
        int highest_failure = painted.height();
        for (int y = 0; y < painted.height(); ++y) {
            for (int x = 0; x < painted.width(); ++x) {
                const QColor colour = painted.pixelColor(x, y);
                // Compared exactly: only pixels wholly covered by a letter count, and blended
                // edges are passed over, so the two colours can't be confused.
                if (colour == QColor(theme::SUCCESS))
                    lowest_live = y;
                if (colour == QColor(theme::DANGER))
                    highest_failure = std::min(highest_failure, y);
            }
        }
        QVERIFY2(lowest_live >= 0 && highest_failure < painted.height(), "both lines drawn");
        QVERIFY2(lowest_live < highest_failure, "the live values above the failure");

        if (ending == QStringLiteral("lock")) {
            // A report with the last argument true stands for a lock that worked, which is the
            // only one of the four endings that leaves protection running.
            _window->update_live_status(0, 0, true);
        } else if (ending == QStringLiteral("stop")) {
            _window->_toggle_protection();
        } else if (ending == QStringLiteral("pause")) {
            _window->pause_callback = [] {};
            _window->resume_callback = [] {};
            _window->pause_protection(std::chrono::minutes(15));
        } else {
            _window->protection_failed(QStringLiteral("adapter wyłączony"));
        }
        QVERIFY(failure->isHidden());
        // The line must not come back with the next run either. After "lock" this is left out, as
        // toggling would stop protection rather than start it.
        if (ending != QStringLiteral("lock")) {
            _window->_toggle_protection();
            QVERIFY(_window->is_active);
            QVERIFY(failure->isHidden());
        }
    }

    // While protecting (or paused), a threshold or delay the user sets goes
    // to protection at once, with the protected device; a value that did not
    // change, or a change while protection is off, asks for nothing.
    void changed_settings_reach_protection_at_once_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<double>("timeout");
        QTest::newRow("a click on the distance slider") << "slider" << -90 << 2.0;
        QTest::newRow("a key on the delay slider") << "delay" << -65 << 3.0;
        QTest::newRow("a calibration") << "calibration" << -74 << 2.0;
    }

    void changed_settings_reach_protection_at_once()
    {
        QFETCH(QString, change);
        QFETCH(int, threshold);
        QFETCH(double, timeout);
        std::vector<StartCall> changes;
        _window->settings_callback = [&](const Settings& settings) {
            changes.push_back({settings.target, settings.threshold, settings.timeout, _window->is_active, QString(),
                               settings.address});
        };
        _window->pause_callback = [] {};
        _window->resume_callback = [] {};
        // Each way uses what the user would use, a click or a key, because a value set from code
        // does not count as a change by the user.
        const auto make_change = [&] {
            if (change == QStringLiteral("slider")) {
                QTest::mouseClick(ui::canvas(*ui::slider_rssi(*_window)), Qt::LeftButton, Qt::NoModifier,
                                  QPoint(340, 26));
            } else if (change == QStringLiteral("delay")) {
                ui::slider_time(*_window)->setFocus();
                QTest::keyClick(ui::slider_time(*_window), Qt::Key_Right);
            } else {
                QTest::mouseClick(ui::btn_calibrate(*_window), Qt::LeftButton);
                _window->finish_calibration(true, -74.0);
                // The function runs twice in a test, so the calibration window is removed at once
                // and the second round begins without one.
                delete ui::calibration_window(*_window);
            }
        };
        // The first round runs with protection off and must ask for nothing. It does move the
        // sliders, so the same settings are applied again before the second round; otherwise a
        // click at the same place would be no change.
        _window->apply_settings(Settings{{}, -65, 2.0});
        make_change();
        QVERIFY(changes.empty());

        _window->apply_settings(Settings{{}, -65, 2.0});
        start_with(QStringLiteral("A"));
        // A name typed meanwhile counts from the next start.
        ui::device_combo(*_window)->setEditText(QStringLiteral("B"));
        make_change();
        QCOMPARE(changes.size(), std::size_t(1));
        // The change goes to the device being protected, "A", although the field already says "B".
        // Mixing the two would switch the device in the middle of a run.
        QCOMPARE(changes.back().target, QStringLiteral("A"));
        QCOMPARE(changes.back().threshold, threshold);
        QCOMPARE(changes.back().timeout, timeout);
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: %1 dBm").arg(threshold));
        QCOMPARE(ui::lbl_time(*_window)->text(), QStringLiteral("Czas: %1 s").arg(timeout));
        // Nothing changed: nothing asked.
        if (change == QStringLiteral("slider")) {
            // Only the slider can repeat a change without effect: a second click at the same place
            // gives -90 again. A second key press would move the delay on to 4.
            make_change();
            QCOMPARE(changes.size(), std::size_t(1));
        }

        // A paused protection resumes with the values shown.
        _window->pause_protection(std::chrono::minutes(15));
        // At x = 10 the threshold is -40. The change is reported during the pause too, with the
        // device of the interrupted run and the delay left as the row set it.
        QTest::mouseClick(ui::canvas(*ui::slider_rssi(*_window)), Qt::LeftButton, Qt::NoModifier, QPoint(10, 26));
        QCOMPARE(changes.size(), std::size_t(2));
        QCOMPARE(changes.back().target, QStringLiteral("A"));
        QCOMPARE(changes.back().threshold, -40);
        QCOMPARE(changes.back().timeout, timeout);

        // The next start takes everything from the window, and nothing more is asked.
        _window->end_pause();
        _window->_toggle_protection();
        // end_pause() leaves protection off, so the toggle after it is a new start. Only here is
        // the typed name "B" taken up, and the count below shows that a start does not also report
        // its values as a change.
        QCOMPARE(_starts.back().target, QStringLiteral("B"));
        QCOMPARE(_starts.back().threshold, -40);
        QCOMPARE(_starts.back().timeout, timeout);
        QCOMPARE(changes.size(), std::size_t(2));
    }

    // The idle option goes with every start and, while protecting, with a
    // click as a change of settings.
    void idle_option_goes_with_starts_and_changes()
    {
        std::vector<Settings> changes;
        _window->settings_callback = [&](const Settings& settings) { changes.push_back(settings); };
        QCheckBox* option = ui::chk_idle_wait(*_window);
        QVERIFY(option->isEnabled());
        QVERIFY(!option->isChecked());
        // A check box reacts to clicks on its indicator and text only, and may be wider than both.
        // The point 6 pixels from the left edge hits the indicator whatever the width.
        QTest::mouseClick(option, Qt::LeftButton, Qt::NoModifier, QPoint(6, option->height() / 2));
        QVERIFY(option->isChecked());
        QVERIFY(changes.empty());

        start_with(QStringLiteral("Opaska"));
        QCOMPARE(_starts.back().idle_seconds, std::optional<int>(Settings::IDLE_SECONDS));
        QTest::mouseClick(option, Qt::LeftButton, Qt::NoModifier, QPoint(6, option->height() / 2));
        QCOMPARE(changes.size(), std::size_t(1));
        QCOMPARE(changes.back().target, QStringLiteral("Opaska"));
        // An empty optional means that the option is off; when it is on, it holds the number of
        // seconds. Unticking therefore sends a change without a value, not one with 0.
        QCOMPARE(changes.back().idle_seconds, std::nullopt);

        _window->_toggle_protection();
        // Where nothing can tell, the option is shown disabled with the
        // reason, and a choice read from the file goes on to the next save.
        _window->set_idle_wait_available(false, QStringLiteral("Ten pulpit nie podaje czasu"));
        // Applied after the option was made unavailable. The disabled box must not swallow the
        // saved choice: the start below still carries the seconds, so saving them again loses
        // nothing.
        _window->apply_settings(Settings{QStringLiteral("Opaska"), -70, 1.0, {}, Settings::IDLE_SECONDS});
        QVERIFY(!option->isEnabled());
        QCOMPARE(option->toolTip(), QStringLiteral("Ten pulpit nie podaje czasu"));
        start_with(QStringLiteral("Opaska"));
        QCOMPARE(_starts.size(), std::size_t(2));
        QCOMPARE(_starts.back().idle_seconds, std::optional<int>(Settings::IDLE_SECONDS));
    }

    void idle_option_comes_from_the_settings_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::newRow("chosen") << true;
        QTest::newRow("not chosen") << false;
    }

    void idle_option_comes_from_the_settings()
    {
        QFETCH(bool, checked);
        // Set to the opposite first, so that a window which ignored the setting would fail in both
        // rows.
        ui::chk_idle_wait(*_window)->setChecked(!checked);
        _window->apply_settings(Settings{QStringLiteral("A"), -70, 1.0, {},
                                         checked ? std::optional<int>(Settings::IDLE_SECONDS) : std::nullopt});
        QCOMPARE(ui::chk_idle_wait(*_window)->isChecked(), checked);
    }

    // While a due lock waits for the computer to go unused, the status says
    // so over the live values; a hold reads as a hold, and the wait belongs to
    // its run.
    void idle_wait_shows_what_it_waits_for()
    {
        const QString waiting = QStringLiteral("⏳  Słaby sygnał — czekam na bezczynność");
        start_with(QStringLiteral("Opaska"));
        _window->update_live_status(-80.0, -80, false);
        // The status line can show a wait, a hold or live values. The steps below go through them
        // in turn and check which one wins and what is under it when it ends.
        _window->waiting_for_idle(true);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), waiting);
        QCOMPARE(text_colour(ui::lbl_live_rssi(*_window)), QColor(theme::WARNING));
        // A value that arrives during the wait is not shown but is remembered: once the hold below
        // has ended, the line reads -81.0 and -82, the numbers given here.
        _window->update_live_status(-81.0, -82, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), waiting);
        // "Jestem tu" ends the weak period and the wait with it.
        _window->hold_callback = [](std::chrono::milliseconds) {};
        _window->release_callback = [] {};
        _window->hold_weak_locks(std::chrono::minutes(5));
        _window->waiting_for_idle(false);
        // The end of the wait is reported after the hold began and must not bring the live values
        // back over it.
        QVERIFY(ui::lbl_live_rssi(*_window)->text().startsWith(QStringLiteral("⏸  Jestem tu")));
        QTest::mouseClick(ui::btn_resume(*_window), Qt::LeftButton);
        QVERIFY(!_window->weak_locks_held());
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -81.0 dBm  │  Live: -82 dBm"));
        _window->waiting_for_idle(true);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), waiting);
        _window->waiting_for_idle(false);
        _window->update_live_status(-60.0, -60, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -60.0 dBm  │  Live: -60 dBm"));

        // This wait is never reported as ended; the stop and the new start end it. If it were
        // kept, the next weak value would be hidden behind the waiting text of the previous run.
        _window->waiting_for_idle(true);
        _window->_toggle_protection();
        start_with(QStringLiteral("Opaska"));
        _window->update_live_status(-80.0, -80, false);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -80.0 dBm  │  Live: -80 dBm"));
    }

    // Beside the device section's title, while the field names another device
    // than the one protecting (also while paused); the window keeps its size
    // and nothing else moves.
    void changed_name_counts_from_the_next_start()
    {
        QLabel* note = ui::lbl_device_note(*_window);
        QComboBox* combo = ui::device_combo(*_window);
        const QString counts_later = QStringLiteral("zmiana od następnego uruchomienia ochrony");
        combo->setEditText(QStringLiteral("B"));
        // With protection off there is no device to differ from, so a changed name needs no note.
        QVERIFY(note->isHidden());
        _window->update_devices_list({QStringLiteral("A"), QStringLiteral("B")});
        combo->setCurrentIndex(0);
        _window->_toggle_protection();
        QVERIFY(_window->is_active);
        QApplication::processEvents();
        QVERIFY(note->isHidden());
        // Taken after pending events are done and before the name changes, so every difference
        // found later comes from the note appearing.
        const Places places = places_in(*_window);

        combo->setCurrentIndex(1);
        QApplication::processEvents();
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(), counts_later);
        QCOMPARE(text_colour(note), QColor(theme::WARNING));
        auto* title = qobject_cast<QLabel*>(note->parentWidget());
        QVERIFY(title);
        // Where the title's text ends, counted from the left edge of the label. The note is a
        // child of the title and lies on the same row, so it has to begin further right to leave
        // the text readable.
        const int title_end = title->contentsRect().left() + title->fontMetrics().horizontalAdvance(title->text());
        QVERIFY(note->geometry().left() > title_end);
        QVERIFY(title->rect().contains(note->geometry()));
        QVERIFY(note->width() >= note->sizeHint().width());
        QCOMPARE(_window->size(), QSize(430, 620));
        for (const auto& [widget, place] : places) {
            // Left out are widgets that no longer exist, the note itself, and hidden widgets,
            // whose places nobody sees.
            if (!widget || widget == note || !widget->isVisible())
                continue;
            QCOMPARE(QRect(widget->mapTo(_window, QPoint(0, 0)), widget->size()), place);
        }

        // Typed back to the protected name, or paused, or stopped.
        combo->setEditText(QStringLiteral("A"));
        QVERIFY(note->isHidden());
        // Names are compared as they stand: "A" with a space at the end is a different name, as it
        // would be for the next start.
        combo->setEditText(QStringLiteral("A "));
        QVERIFY(note->isVisible());
        _window->pause_callback = [] {};
        _window->resume_callback = [] {};
        _window->pause_protection(std::chrono::minutes(15));
        // A pause keeps the run and its device, so the note stays. Ending the pause without going
        // on leaves nothing to compare with, and it disappears.
        QVERIFY(note->isVisible());
        _window->end_pause();
        QVERIFY(note->isHidden());
        // A warning about the followed name takes the place while it lasts.
        _window->_toggle_protection();
        combo->setEditText(QStringLiteral("B"));
        QVERIFY(note->isVisible());
        // The note and the warning about a shared name share the place beside the title, and the
        // warning comes first. The changed name is not forgotten: with the warning gone the note
        // is back.
        _window->shared_name_heard(2);
        QVERIFY(note->isHidden());
        QVERIFY(ui::lbl_shared_name(*_window)->isVisible());
        _window->shared_name_heard(0);
        QVERIFY(note->isVisible());
        _window->_toggle_protection();
        QVERIFY(note->isHidden());
    }

    // A scan that cannot run says why beside the device section's title, in
    // DANGER, until the next scan; the list says "<Nie znaleziono>" as before.
    void failed_scan_shows_why_until_the_next_scan()
    {
        QLabel* note = ui::lbl_device_note(*_window);
        const QString reason = QStringLiteral("usługa BlueZ nie działa");
        QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        // The reason comes before the empty list, as a failed scan reports both. The list must
        // enable the button again without clearing the note just set.
        _window->device_scan_failed(reason);
        _window->update_devices_list({});
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(), QStringLiteral("⚠  Bluetooth: ") + reason);
        QCOMPARE(note->toolTip(), QStringLiteral("⚠  Bluetooth: ") + reason);
        QCOMPARE(text_colour(note), QColor(theme::DANGER));
        QCOMPARE(choices(ui::device_combo(*_window)), QStringList{QStringLiteral("<Nie znaleziono>")});
        QVERIFY(ui::btn_scan(*_window)->isEnabled());
        // Starting and stopping protection leave it.
        start_with(QStringLiteral("A"));
        _window->_toggle_protection();
        QVERIFY(note->isVisible());

        // A reason longer than the room is cut short; the tooltip holds it all.
        const QString long_reason = QStringLiteral("Brak dostępu do adaptera podczas wykrywania serwisów");
        _window->device_scan_failed(long_reason);
        // The note ends in an ellipsis where the row has no more room; the label's text itself is
        // shortened, so the full reason is kept in the tooltip only.
        QVERIFY(note->text().endsWith(u'…'));
        QCOMPARE(note->toolTip(), QStringLiteral("⚠  Bluetooth: ") + long_reason);
        QVERIFY(qobject_cast<QWidget*>(note->parent())->rect().contains(note->geometry()));

        QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        // The click already removes the old reason, before any result is there, so it can't be
        // taken for the outcome of the new scan.
        QVERIFY(note->isHidden());
        _window->update_devices_list({QStringLiteral("A")});
        QVERIFY(note->isHidden());
    }

    // The placeholder names no device: the first key, a click or the focus
    // from Tab selects it whole, so typing replaces it. A name is edited in place.
    void typing_replaces_the_placeholder_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("expected");
        const QString initial = QStringLiteral("<Wybierz lub skanuj>");
        const QString none = QStringLiteral("<Nie znaleziono>");
        QTest::newRow("first key") << initial << "key" << "Opaska";
        QTest::newRow("click in the middle") << initial << "click" << "Opaska";
        QTest::newRow("double click") << initial << "double click" << "Opaska";
        QTest::newRow("focus from Tab") << initial << "tab" << "Opaska";
        QTest::newRow("nothing found, click") << none << "click" << "Opaska";
        QTest::newRow("nothing found, first key") << none << "key" << "Opaska";
        // The click puts the caret after "Mi", and the letters go in there: "Mi" + "Opaska" + "
        // Band". This row shows that a real name is not selected as the placeholders are.
        QTest::newRow("a name, click in the middle") << "Mi Band" << "click" << "MiOpaska Band";
    }

    void typing_replaces_the_placeholder()
    {
        QFETCH(QString, shown);
        QFETCH(QString, way);
        QFETCH(QString, expected);
        QComboBox* combo = ui::device_combo(*_window);
        QLineEdit* edit = combo->lineEdit();
        if (shown == QStringLiteral("<Nie znaleziono>")) {
            // An empty scan only changes the list and leaves the field's text alone, so the entry
            // has to be chosen to bring the placeholder into the field.
            _window->update_devices_list({});
            combo->setCurrentIndex(0);
        } else {
            combo->setEditText(shown);
        }
        QCOMPARE(combo->currentText(), shown);
        // The focus is put elsewhere first, so that the field receives it in the way the row
        // describes. The window must be active too, as hasFocus() is false in an inactive one.
        ui::btn_toggle(*_window)->setFocus();
        QApplication::setActiveWindow(_window);
        QVERIFY(QTest::qWaitForWindowActive(_window));
        // Between the second and the third letter of the field's text.
        QPoint middle(0, edit->height() / 2);
        // Looks for the click position by moving right until the field reports caret position 2,
        // since it depends on the font. The search ends at the field's edge at the latest.
        while (middle.x() < edit->width() && edit->cursorPositionAt(middle) != 2)
            middle.rx()++;
        if (way == QStringLiteral("key")) {
            combo->setFocus(Qt::OtherFocusReason);
            // With the caret inside the text and nothing selected, a field that did not treat the
            // placeholder specially would insert the letters after its second character.
            edit->setCursorPosition(2);
        } else if (way == QStringLiteral("click")) {
            QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, middle);
        } else if (way == QStringLiteral("double click")) {
            QTest::mouseDClick(edit, Qt::LeftButton, Qt::NoModifier, middle);
        } else {
            combo->setFocus(Qt::TabFocusReason);
        }
        QVERIFY(combo->hasFocus());
        QTest::keyClicks(combo, QStringLiteral("Opaska"));
        QCOMPARE(combo->currentText(), expected);
    }

    // Starting protection takes the focus off the device field, whose caret
    // would blink on, to the toggle; focus elsewhere stays where it is.
    void starting_takes_the_focus_off_the_device_field_data()
    {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("focused_after");
        QTest::newRow("field, a click on the toggle") << "device_combo" << "click" << "btn_toggle";
        QTest::newRow("toggle, its key") << "btn_toggle" << "space" << "btn_toggle";
        QTest::newRow("delay slider, a click on the toggle") << "slider_time" << "click" << "slider_time";
        QTest::newRow("field, the end of a pause") << "device_combo" << "pause" << "btn_toggle";
    }

    void starting_takes_the_focus_off_the_device_field()
    {
        QFETCH(QString, focused);
        QFETCH(QString, start);
        QFETCH(QString, focused_after);
        ui::device_combo(*_window)->setEditText(QStringLiteral("A"));
        QApplication::setActiveWindow(_window);
        QVERIFY(QTest::qWaitForWindowActive(_window));
        _window->pause_callback = [] {};
        _window->resume_callback = [] {};
        // A pause needs a running protection, so this row starts once before the focus is placed.
        // The start that counts is the one at the end of the pause.
        if (start == QStringLiteral("pause")) {
            _window->_toggle_protection();
            _window->pause_protection(std::chrono::minutes(15));
        }
        test::child<QWidget>(*_window, qPrintable(focused))->setFocus(Qt::MouseFocusReason);
        QVERIFY(QApplication::focusWidget());
        if (start == QStringLiteral("click")) {
            QTest::mouseClick(ui::btn_toggle(*_window), Qt::LeftButton);
        } else if (start == QStringLiteral("space")) {
            QTest::keyClick(ui::btn_toggle(*_window), Qt::Key_Space);
        } else {
            // Hands the pause timer its own timer event, as if its time had run out, instead of
            // waiting a quarter of an hour. The id must be that of the running timer, because a
            // QTimer ignores events with another one.
            QTimerEvent due(ui::pause_timer(*_window)->timerId());
            QCoreApplication::sendEvent(ui::pause_timer(*_window), &due);
        }
        QVERIFY(_window->is_active);
        QCOMPARE(QApplication::focusWidget(), test::child<QWidget>(*_window, qPrintable(focused_after)));
        // An editable combo box passes its focus on to the line edit inside it, where the caret
        // blinks, so that part is checked as well.
        QVERIFY(!ui::device_combo(*_window)->lineEdit()->hasFocus());
    }

    // The warning sits in the free space under the toggle: the window keeps
    // its size and nothing else moves.
    void failed_save_warns_under_the_toggle_until_the_next_start()
    {
        start_with(QStringLiteral("A"));
        QApplication::processEvents();
        QCOMPARE(ui::lbl_save_warning(*_window)->text(), QString());
        const Places places = places_in(*_window);

        _window->settings_not_saved();
        QApplication::processEvents();
        QCOMPARE(ui::lbl_save_warning(*_window)->text(), QStringLiteral("⚠  Nie udało się zapisać ustawień"));
        QCOMPARE(text_colour(ui::lbl_save_warning(*_window)), QColor(theme::WARNING));
        QVERIFY(ui::lbl_save_warning(*_window)->isVisible());
        QCOMPARE(_window->size(), QSize(430, 620));
        for (const auto& [widget, place] : places) {
            // Only the warning and widgets that are gone are left out; hidden ones are compared
            // too, unlike in the tests of the device title.
            if (!widget || widget == ui::lbl_save_warning(*_window))
                continue;
            QCOMPARE(QRect(widget->mapTo(_window, QPoint(0, 0)), widget->size()), place);
        }
        const QRect warning = ui::lbl_save_warning(*_window)->geometry();
        const QRect toggle = ui::btn_toggle(*_window)->geometry();
        QVERIFY(warning.top() > toggle.bottom());
        QVERIFY(warning.width() >= ui::lbl_save_warning(*_window)->sizeHint().width());
        QVERIFY(warning.height() >= ui::lbl_save_warning(*_window)->sizeHint().height());
        QVERIFY(ui::main(*_window)->rect().contains(warning));
        // Protection and its status are not the warning's business.
        QVERIFY(_window->is_active);
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("⏳  Uruchamianie…"));

        _window->_toggle_protection();
        // Stopping leaves the warning, because the settings are still not saved. It is the next
        // start that clears it.
        QCOMPARE(ui::lbl_save_warning(*_window)->text(), QStringLiteral("⚠  Nie udało się zapisać ustawień"));
        _window->_toggle_protection();
        QCOMPARE(ui::lbl_save_warning(*_window)->text(), QString());
    }

    // Beside the device section's title, in WARNING, while protection is on;
    // the window keeps its size and nothing else moves.
    void shared_name_warns_beside_the_device_title()
    {
        _window->shared_name_heard(2);
        QVERIFY(ui::lbl_shared_name(*_window)->isHidden());
        // With protection off the number of devices is dropped, not stored for later, so no
        // warning waits for the next start.
        QCOMPARE(_window->shared_name_devices(), 0);

        start_with(QStringLiteral("A"));
        _window->update_live_status(-60.0, -60, false);
        QApplication::processEvents();
        const Places places = places_in(*_window);

        _window->shared_name_heard(2);
        QApplication::processEvents();
        QLabel* warning = ui::lbl_shared_name(*_window);
        QVERIFY(warning->isVisible());
        QCOMPARE(warning->text(), QStringLiteral("⚠  2 urządzenia o tej nazwie"));
        QCOMPARE(_window->shared_name_devices(), 2);
        QCOMPARE(text_colour(warning), QColor(theme::WARNING));
        const QImage painted = warning->grab().toImage();
        // Looks for one pixel in the exact warning colour and stops at the first. The label's text
        // and palette alone would not show that anything is painted.
        bool warning_drawn = false;
        for (int y = 0; y < painted.height() && !warning_drawn; ++y)
            for (int x = 0; x < painted.width() && !warning_drawn; ++x)
                warning_drawn = painted.pixelColor(x, y) == QColor(theme::WARNING);
        QVERIFY(warning_drawn);
        QVERIFY(!warning->toolTip().isEmpty());
        QCOMPARE(_window->size(), QSize(430, 620));
        for (const auto& [widget, place] : places) {
            // The combo box's hidden list settles its own parts in between.
            if (!widget || widget == warning || !widget->isVisible())
                continue;
            QCOMPARE(QRect(widget->mapTo(_window, QPoint(0, 0)), widget->size()), place);
        }
        // Clear of the title's own text, inside the title row, above the device card.
        auto* title = qobject_cast<QLabel*>(warning->parentWidget());
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("📡  Urządzenie BLE"));
        const int title_end = title->contentsRect().left() + title->fontMetrics().horizontalAdvance(title->text());
        QVERIFY(warning->geometry().left() > title_end);
        QVERIFY(title->rect().contains(warning->geometry()));
        QVERIFY(warning->width() >= warning->sizeHint().width());
        // A warning only: the live status stays.
        QCOMPARE(ui::lbl_live_rssi(*_window)->text(), QStringLiteral("🟢  EMA: -60.0 dBm  │  Live: -60 dBm"));

        _window->shared_name_heard(3);
        // Polish has different plural forms: 2 and 3 take "urządzenia", 5 takes "urządzeń". The
        // three numbers tried here cover both.
        QCOMPARE(warning->text(), QStringLiteral("⚠  3 urządzenia o tej nazwie"));
        _window->shared_name_heard(5);
        QCOMPARE(warning->text(), QStringLiteral("⚠  5 urządzeń o tej nazwie"));
        // Zero means that the name is no longer shared, and it takes the warning away while the
        // run goes on.
        _window->shared_name_heard(0);
        QVERIFY(warning->isHidden());
        QCOMPARE(_window->shared_name_devices(), 0);

        // Stopping, and a start that fails, end the run and its warning.
        _window->shared_name_heard(2);
        _window->_toggle_protection();
        QVERIFY(warning->isHidden());
        _window->_toggle_protection();
        // The count belongs to one run. A new start for the same name begins without a warning
        // until the name is heard from several devices again.
        QVERIFY(warning->isHidden());
        _window->shared_name_heard(2);
        _window->protection_failed(QStringLiteral("adapter wyłączony"));
        QVERIFY(warning->isHidden());
        QCOMPARE(_window->shared_name_devices(), 0);
    }

    // Offered for a paired device only, unticked; ticked, the start follows its address.
    void follow_address_box_for_a_paired_device_only()
    {
        const QString pixel_address = QStringLiteral("AA:BB:CC:DD:EE:0F");
        QCheckBox* box = ui::chk_follow_address(*_window);
        QCOMPARE(box->text(), QStringLiteral("Śledź tylko to sparowane urządzenie"));
        QVERIFY(box->isHidden());
        // The paired list gives a name its address. Band is not in it, and the scan result puts
        // Band into the field as the first device found, so the box stays hidden at first.
        _window->update_paired_devices({{QStringLiteral("Pixel"), pixel_address}});
        _window->update_devices_list({QStringLiteral("Band"), QStringLiteral("Pixel")});
        QCOMPARE(ui::device_combo(*_window)->currentText(), QStringLiteral("Band"));
        QVERIFY(box->isHidden());
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Pixel"));
        QVERIFY(box->isVisible());
        QVERIFY(!box->isChecked());
        // The field and the button above it stay where they were.
        QCOMPARE(_window->size(), QSize(430, 620));
        // Compares the top of the box with the bottom of the field, both in window coordinates,
        // since the two may have different parents.
        QVERIFY(box->mapTo(_window, QPoint(0, 0)).y()
                >= ui::device_combo(*_window)->mapTo(_window, QPoint(0, ui::device_combo(*_window)->height())).y());

        _window->_toggle_protection();
        _window->_toggle_protection();
        // Between two pairs of calls that each start and stop once, so _starts holds one run
        // without the tick and one with it, for the same device.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QVERIFY(box->isChecked());
        _window->_toggle_protection();
        _window->_toggle_protection();
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Band"));
        QVERIFY(box->isHidden());
        _window->_toggle_protection();
        QCOMPARE(_starts.size(), std::size_t(3));
        QCOMPARE(_starts[0].address, QString());
        QCOMPARE(_starts[1].address, pixel_address);
        QCOMPARE(_starts[1].target, QStringLiteral("Pixel"));
        // The box was ticked for Pixel. The tick must not go along to Band, which has no paired
        // address, so the third start carries none.
        QCOMPARE(_starts[2].address, QString());
    }

    // An address is of use only together with the name it was saved for. Without a name it is
    // dropped, and choosing Pixel afterwards does not bring it back.
    void saved_address_is_followed_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("saved_address");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("address");
        const QString pixel = QStringLiteral("Pixel");
        const QString radio = QStringLiteral("AA:BB:CC:DD:EE:0F");
        QTest::newRow("with the address") << pixel << radio << true << radio;
        QTest::newRow("name only") << pixel << QString() << false << QString();
        QTest::newRow("an address without a name") << QString() << radio << false << QString();
    }

    void saved_address_is_followed()
    {
        QFETCH(QString, target);
        QFETCH(QString, saved_address);
        QFETCH(bool, offered);
        QFETCH(QString, address);
        _window->apply_settings(Settings{target, -70, 1.0, saved_address});
        // No paired devices are reported in this test, so the box can appear only because of the
        // saved address, and it is then ticked from the beginning.
        QCOMPARE(ui::chk_follow_address(*_window)->isVisible(), offered);
        QCOMPARE(ui::chk_follow_address(*_window)->isChecked(), offered);
        ui::device_combo(*_window)->setCurrentText(QStringLiteral("Pixel"));
        _window->_toggle_protection();
        QCOMPARE(_starts.size(), std::size_t(1));
        QCOMPARE(_starts.front().address, address);
    }

    // A threshold changed while following the address keeps it in what is saved.
    void changed_settings_keep_the_followed_address()
    {
        std::vector<QString> addresses;
        _window->settings_callback = [&](const Settings& settings) { addresses.push_back(settings.address); };
        _window->apply_settings(Settings{QStringLiteral("Pixel"), -70, 1.0, QStringLiteral("AA:BB:CC:DD:EE:0F")});
        _window->_toggle_protection();
        // Ticked off meanwhile: that counts from the next start, as a changed name does.
        ui::chk_follow_address(*_window)->setChecked(false);
        // The click moves the threshold from -70 to -90, so there is a change to report. What it
        // carries is the address of the running protection, not the state of the box.
        QTest::mouseClick(ui::canvas(*ui::slider_rssi(*_window)), Qt::LeftButton, Qt::NoModifier, QPoint(340, 26));
        QCOMPARE(addresses, std::vector<QString>{QStringLiteral("AA:BB:CC:DD:EE:0F")});
    }

    // Ticked or unticked while protecting, the box counts from the next start, as
    // a changed name does, and the note beside the title says so.
    void follow_box_counts_from_the_next_start()
    {
        const QString pixel_address = QStringLiteral("AA:BB:CC:DD:EE:0F");
        QLabel* note = ui::lbl_device_note(*_window);
        QCheckBox* box = ui::chk_follow_address(*_window);
        _window->update_paired_devices({{QStringLiteral("Pixel"), pixel_address}});
        start_with(QStringLiteral("Pixel"));
        QVERIFY(note->isHidden());
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QVERIFY(note->isVisible());
        QCOMPARE(note->toolTip(), QStringLiteral("zmiana od następnego uruchomienia ochrony"));
        // Back to the state the run was started with, so nothing is left to take up later and the
        // note goes.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QVERIFY(note->isHidden());

        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        _window->_toggle_protection();
        QVERIFY(note->isHidden());
        _window->_toggle_protection();
        QCOMPARE(_starts.back().address, pixel_address);
        QVERIFY(note->isHidden());
        // This run was started with the box ticked, so now it is unticking that differs. The note
        // compares the box with the running protection, not with its unticked default.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QVERIFY(note->isVisible());
    }

    // For a paired device the warning says what the box under the field does about it.
    void shared_name_warning_points_at_the_box()
    {
        _window->update_paired_devices({{QStringLiteral("Pixel"), QStringLiteral("AA:BB:CC:DD:EE:0F")}});
        start_with(QStringLiteral("Pixel"));
        _window->shared_name_heard(2);
        QVERIFY(ui::lbl_shared_name(*_window)->toolTip().contains(QStringLiteral("„Śledź tylko to sparowane urządzenie”")));
        // The box itself takes the warning colour as long as the name is shared, which leads the
        // eye from the warning to what can be done about it.
        QCOMPARE(text_colour(ui::chk_follow_address(*_window)), QColor(theme::WARNING));
        _window->shared_name_heard(0);
        QCOMPARE(text_colour(ui::chk_follow_address(*_window)), QColor(theme::TEXT_SECONDARY));
        _window->_toggle_protection();
        // Band has no paired address and thus no box to offer, so the tooltip must not name one.
        start_with(QStringLiteral("Band"));
        _window->shared_name_heard(2);
        QVERIFY(!ui::lbl_shared_name(*_window)->toolTip().contains(QStringLiteral("Śledź")));
    }

    // With a callback set, closing only asks the owner: close() returns false because the window
    // refuses the event, and the callback decides what happens, here hiding. Protection goes on in
    // the hidden window.
    void close_button_hides_through_the_callback()
    {
        int hides = 0;
        _window->on_hide_callback = [&] {
            ++hides;
            _window->hide();
        };
        start_with(QStringLiteral("A"));
        QVERIFY(!_window->close());
        QCOMPARE(hides, 1);
        // Delivers any deletion that was put off. Without this step a window already marked for
        // deletion would still exist in the check that follows and pass it wrongly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!_window.isNull());
        QVERIFY(_window->is_active);
        QCOMPARE(_stops, 0);
    }

    void close_button_without_callback_destroys_the_window()
    {
        _window->close();
        // The window is not destroyed inside close() but marked for later deletion, so code still
        // running in it does not lose its object. No event loop runs here, so the test delivers
        // the deletion itself.
        QVERIFY(!_window.isNull());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(_window.isNull());
    }

    void force_close_destroys_the_window_and_ends_the_loop()
    {
        // A callback is set on purpose: a normal close would stop at it, whereas force_close()
        // must go past it.
        _window->on_hide_callback = [] {};
        // As the program's start-up has the loop end with the window.
        connect(_window, &QObject::destroyed, qApp, &QCoreApplication::quit);
        // Runs as soon as the loop below has begun. Called before exec(), the window's end would
        // ask a loop to quit that is not running yet.
        QTimer::singleShot(0, _window.data(), [this] { _window->force_close(); });
        // Fails with a timeout instead of hanging if the loop never ends.
        QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(1); });
        // The two ways out have different codes: 0 comes from quit() when the window is destroyed,
        // 1 from the time limit.
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(_window.isNull());
    }

    void icons_come_from_the_resource_folder()
    {
        // Without a picture in the folder no icon is set for later windows.
        QVERIFY(QApplication::windowIcon().isNull());
        QTemporaryDir icons;
        write_png(icons.path(), QStringLiteral("logo.png"), QColor(1, 2, 3), {64, 64});
        // A broken .ico lies beside a good picture, so the colour found below can only come from
        // the picture.
        QFile broken(icons.path() + QStringLiteral("/logo.ico"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not an icon");
        broken.close();
        theme::set_resource_dir(icons.path());
        ProximityGUI window([](const korvane::Settings&) {}, [] {}, [] {});
        // The shared folder is put back before the first comparison, because a failing one leaves
        // the function and later windows would look for their pictures in a folder that no longer
        // exists.
        theme::set_resource_dir(_resources->path());
        // The pictures are filled with one colour, so any pixel tells which file was used.
        QCOMPARE(QApplication::windowIcon().pixmap(64, 64).toImage().pixelColor(10, 10), QColor(1, 2, 3));
        QVERIFY(!window.windowIcon().isNull());
        QCOMPARE(window.windowIcon().pixmap(64, 64).toImage().pixelColor(10, 10), QColor(1, 2, 3));
        QVERIFY(!QApplication::windowIcon().isNull());
    }

    // The two files have different colours, (1, 2, 3) for the picture and (4, 5, 6) for the .ico,
    // so the colour of the window's icon tells which one was loaded.
    void window_icon_is_the_picture_else_the_ico_data()
    {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QColor>("shown");
        QTest::newRow("picture and .ico") << "valid" << QColor(1, 2, 3);
        QTest::newRow(".ico only") << "absent" << QColor(4, 5, 6);
        QTest::newRow("broken picture, .ico") << "broken" << QColor(4, 5, 6);
    }

    void window_icon_is_the_picture_else_the_ico()
    {
        QFETCH(QString, picture);
        QFETCH(QColor, shown);
        QTemporaryDir icons;
        write_png(icons.path(), QStringLiteral("logo.ico"), QColor(4, 5, 6), {64, 64});
        if (picture == QStringLiteral("valid")) {
            write_png(icons.path(), QStringLiteral("logo.png"), QColor(1, 2, 3), {64, 64});
        } else if (picture == QStringLiteral("broken")) {
            QFile broken(icons.path() + QStringLiteral("/logo.png"));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("not a picture");
        }
        theme::set_resource_dir(icons.path());
        // Only the picture becomes the icon of later windows.
        QApplication::setWindowIcon(QIcon());
        ProximityGUI window([](const korvane::Settings&) {}, [] {}, [] {});
        theme::set_resource_dir(_resources->path());
        // The application's icon is set only from a valid picture. With the .ico as the fallback
        // the window has its icon, but the application's stays empty, as it was cleared above.
        QCOMPARE(!QApplication::windowIcon().isNull(), picture == QStringLiteral("valid"));
        QCOMPARE(window.windowIcon().pixmap(64, 64).toImage().pixelColor(10, 10), shown);
    }

    // In the free space under the toggle, its failure line under it, both inside the window.
    void login_checkbox_sits_under_the_toggle()
    {
        QCheckBox* box = ui::chk_login_start(*_window);
        QLabel* status = ui::lbl_login_start_status(*_window);
        QCOMPARE(box->text(), QStringLiteral("Włączaj ochronę po zalogowaniu"));
        QVERIFY(!box->isChecked());
        QCOMPARE(text_colour(box), QColor(theme::TEXT_SECONDARY));
        QCOMPARE(box->palette().color(QPalette::Text), QColor(theme::ACCENT));
        QCOMPARE(status->text(), QString());
        QCOMPARE(text_colour(status), QColor(theme::DANGER));
        const QRect toggle = ui::btn_toggle(*_window)->geometry();
        // At least five pixels from the toggle's last row to the top of the box, so that the two
        // do not look joined or get clicked by mistake.
        QVERIFY2(box->y() >= toggle.bottom() + 5, qPrintable(QString::number(box->y())));
        QCOMPARE(box->geometry().center().x(), toggle.center().x());
        QVERIFY(box->height() >= box->sizeHint().height());

        // The longest failure the program shows, with a path: one line, cut, all of it in the tooltip.
        const QString failure = QStringLiteral(
            "Nie udało się włączyć startu po zalogowaniu: cannot create the folder "
            "/home/uzytkownik/.config/autostart");
        // The callback answers with a text when the request failed and with an empty optional when
        // it worked.
        _window->login_start_callback = [&](bool) { return std::optional<QString>(failure); };
        QTest::mouseClick(box, Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY2(status->text().endsWith(QChar(0x2026)), qPrintable(status->text()));
        // Without its last character, the ellipsis, the shown text must be the beginning of the
        // failure: it is cut at the end, with nothing changed or left out before.
        QVERIFY(failure.startsWith(status->text().chopped(1)));
        QCOMPARE(status->toolTip(), failure);
        QVERIFY(status->geometry().top() > box->geometry().bottom());
        QVERIFY(status->geometry().right() < ui::main(*_window)->width());
        QVERIFY2(status->geometry().bottom() < ui::main(*_window)->height(),
                 qPrintable(QString::number(status->geometry().bottom())));
        QVERIFY(status->height() >= status->sizeHint().height());
        // Nothing above moved for it.
        QCOMPARE(ui::btn_toggle(*_window)->geometry(), toggle);
    }

    void login_checkbox_asks_and_shows_what_is_registered()
    {
        QList<bool> asked;
        std::optional<QString> answer;
        // The answer is read by reference at each click, so the test can change between success
        // and failure without setting a new callback.
        _window->login_start_callback = [&](bool enabled) {
            asked << enabled;
            return answer;
        };
        _window->set_login_start_checked(true);
        QVERIFY(ui::chk_login_start(*_window)->isChecked());
        // Setting the box from code shows what is registered already. It must not ask for it
        // again, so nothing has been recorded at this point.
        QCOMPARE(asked, QList<bool>());

        QTest::mouseClick(ui::chk_login_start(*_window), Qt::LeftButton);
        QCOMPARE(asked, QList<bool>{false});
        QVERIFY(!ui::chk_login_start(*_window)->isChecked());

        answer = QStringLiteral("Nie udało się włączyć startu po zalogowaniu: Permission denied");
        QTest::mouseClick(ui::chk_login_start(*_window), Qt::LeftButton);
        QCOMPARE(asked, (QList<bool>{false, true}));
        // The request was refused, so the box goes back to what is really registered. That is why
        // the next click asks for true a second time, which gives false, true, true in all.
        QVERIFY2(!ui::chk_login_start(*_window)->isChecked(), "the box shows a start that was not registered");
        QCOMPARE(ui::lbl_login_start_status(*_window)->text(), *answer);

        answer.reset();
        QTest::mouseClick(ui::chk_login_start(*_window), Qt::LeftButton);
        QCOMPARE(asked, (QList<bool>{false, true, true}));
        QVERIFY(ui::chk_login_start(*_window)->isChecked());
        // A request that works also removes the message of the one that failed before it.
        QCOMPARE(ui::lbl_login_start_status(*_window)->text(), QString());
    }
};

// Creates the QApplication that widgets need and runs the tests. The .moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header; its meta
// object code has to be compiled here, where the class is known.
QTEST_MAIN(ProximityGuiTest)
#include "tst_proximity_gui.moc"
