/*
 * Drives a shown slider widget with mouse, key, accessibility and direct calls, then compares the
 * value it holds, the items on its canvas and the values it reported. Before a test runs, init()
 * builds a new slider at its default of -70 whose callback appends to _commands; cleanup()
 * destroys it, so no value or hover state leaks into the next test. Input from the user must show
 * up in _commands, while set() must leave it empty. Expected places follow one scale of 5.3 pixels
 * per dBm: value v lies at x = 50 + 5.3 * (-40 - v), so -70 gives 209.
 */
#include "common/log.h"
#include "gui/distance_slider.h"
#include "gui/resources.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QTest>

#include <memory>
#include <vector>

using korvane::gui::CanvasItem;
using korvane::gui::DistanceSlider;
using namespace korvane::gui::testing;
using Direction = DistanceSlider::Direction;
namespace ui = korvane::test::ui;

// Lets the direction travel through a test data column, which stores its values by meta-type. The
// macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(Direction)

namespace {

// Height of the track's centre line in canvas pixels. It is a double because it goes into QPointF
// values; mouseClick takes whole pixels and needs the cast.
constexpr double TRACK_Y = 26;

} // namespace

class DistanceSliderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _pictures;
    // Rebuilt for each test function and data row, as QTest calls init() and cleanup() around
    // every row.
    std::unique_ptr<DistanceSlider> _slider;
    // Values the callback received, in order. Comparing the whole list also catches a report that
    // came twice or should not have come.
    std::vector<int> _commands;

    // Tells which way the walker faces from the colour at the middle of its picture, as the two
    // test pictures differ in colour. Works only while the thumb is drawn as a picture, not as a
    // glyph.
    QColor thumb_colour() const
    {
        const CanvasItem* thumb = _slider->item(QStringLiteral("thumb"));
        return thumb->picture.pixelColor(16, 16);
    }

private slots:
    void initTestCase()
    {
        // The directory is held in a member because it is deleted with its QTemporaryDir, and each
        // slider built later reads its pictures from there.
        _pictures = slider_pictures();
        korvane::gui::set_resource_dir(_pictures->path());
    }

    void init()
    {
        // Cleared before the slider is built, so that a report made during construction would be
        // seen too.
        _commands.clear();
        _slider = std::make_unique<DistanceSlider>(nullptr, [this](int value) { _commands.push_back(value); });
        _slider->show();
    }

    void cleanup() { _slider.reset(); }

    void value_to_x_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<double>("x");
        QTest::newRow("near end") << -40 << 50.0;
        QTest::newRow("far end") << -90 << 315.0;
        QTest::newRow("default") << -70 << 209.0;
        QTest::newRow("-50") << -50 << 103.0;
        QTest::newRow("-80") << -80 << 262.0;
        // One step from the near end: 50 + 5.3 * 1 = 55.3. QCOMPARE compares doubles with a
        // relative tolerance, so the inexact binary fraction does no harm.
        QTest::newRow("-41") << -41 << 55.3;
    }

    void value_to_x()
    {
        QFETCH(int, value);
        QFETCH(double, x);
        QCOMPARE(DistanceSlider::x_from_value(value), x);
    }

    void x_to_value_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("value");
        QTest::newRow("near end") << 50.0 << -40;
        QTest::newRow("far end") << 315.0 << -90;
        QTest::newRow("default") << 209.0 << -70;
        QTest::newRow("left of the track") << 10.0 << -40;
        QTest::newRow("right of the track") << 340.0 << -90;
        // (52 - 50) / 5.3 is about 0.38 of a step, nearer to -40; at 53 it is about 0.57, nearer
        // to -41.
        QTest::newRow("rounds down") << 52.0 << -40;
        QTest::newRow("rounds up") << 53.0 << -41;
        // -42.5 and -47.5 exactly: ties go to the even neighbour.
        QTest::newRow("tie to -42") << 63.25 << -42;
        // (89.75 - 50) / 5.3 = 7.5 steps, thus -47.5. Together with the row before, it tells ties
        // to even from rounding half up or half away from zero, since each of those gets one of
        // the two rows wrong.
        QTest::newRow("tie to -48") << 89.75 << -48;
    }

    void x_to_value()
    {
        QFETCH(double, x);
        QFETCH(int, value);
        QCOMPARE(DistanceSlider::value_from_x(x), value);
    }

    void every_value_maps_back_to_itself()
    {
        // Neighbouring values lie 5.3 pixels apart, so rounding must bring each x back to its own
        // value. Otherwise a click on the thumb's exact place could change the threshold.
        for (int value = DistanceSlider::RSSI_MIN; value <= DistanceSlider::RSSI_MAX; ++value) {
            QCOMPARE(DistanceSlider::value_from_x(DistanceSlider::x_from_value(value)), value);
        }
    }

    void click_beside_the_track_jumps_to_its_end_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("value");
        QTest::newRow("left") << 10 << -40;
        QTest::newRow("right") << 340 << -90;
    }

    void click_beside_the_track_jumps_to_its_end()
    {
        QFETCH(int, x);
        QFETCH(int, value);
        // Both places lie outside the track, which runs from 50 to 315, yet still on the canvas,
        // which is 350 wide. The click must count and be clamped, not ignored.
        QTest::mouseClick(ui::canvas(*_slider), Qt::LeftButton, Qt::NoModifier, QPoint(x, int(TRACK_Y)));
        QCOMPARE(_slider->get(), value);
        QCOMPARE(_commands, std::vector<int>{value});
        QCOMPARE(_slider->item(QStringLiteral("value"))->text, QStringLiteral("%1 dBm").arg(value));
    }

    void press_away_from_the_thumb_jumps_but_does_not_drag()
    {
        // The thumb starts at 209, so a press at 103 is far from it and jumps to -50. The motion
        // to 262 would give -80 if the press had begun a drag.
        press(ui::canvas(*_slider), {103, TRACK_Y});
        drag_to(ui::canvas(*_slider), {262, TRACK_Y});
        release(ui::canvas(*_slider), {262, TRACK_Y});
        QCOMPARE(_slider->get(), -50);
        QCOMPARE(_commands, std::vector<int>{-50});
        // Neither dragging nor hovering: no halo.
        QVERIFY(_slider->item(QStringLiteral("halo")) == nullptr);
    }

    // The press lands 6 pixels right of the thumb's centre and 4 below it, close enough to grab
    // it. Were it treated as a jump, x = 215 would give -71 and a report.
    void press_on_the_thumb_and_release_changes_nothing()
    {
        // The press itself draws nothing; a redraw without a change then
        // shows the halo, which only dragging gives, as the pointer never hovered.
        press(ui::canvas(*_slider), {215, 30});
        _slider->set(_slider->get());
        QVERIFY(_slider->item(QStringLiteral("halo")) != nullptr);
        release(ui::canvas(*_slider), {215, 30});
        QVERIFY(_slider->item(QStringLiteral("halo")) == nullptr);
        QCOMPARE(_slider->get(), -70);
        QVERIFY(_commands.empty());
    }

    void drag_follows_the_pointer_and_turns_the_walker()
    {
        press(ui::canvas(*_slider), {209, TRACK_Y});
        drag_to(ui::canvas(*_slider), {262, TRACK_Y});
        QCOMPARE(_slider->get(), -80);
        QCOMPARE(thumb_colour(), RIGHT_WALKER_COLOUR);
        // Only x counts in a drag: y = 40 and y = 0 are off the track line, and x = 262 still
        // gives -80 and x = 156 gives -60.
        drag_to(ui::canvas(*_slider), {262, 40});
        drag_to(ui::canvas(*_slider), {156, 0});
        QCOMPARE(_slider->get(), -60);
        QCOMPARE(thumb_colour(), LEFT_WALKER_COLOUR);
        release(ui::canvas(*_slider), {156, 0});
        // Every motion reports, even one that keeps the value.
        QCOMPARE(_commands, (std::vector<int>{-80, -80, -60}));
        // Released: moving with the button held drags no more.
        drag_to(ui::canvas(*_slider), {315, TRACK_Y});
        QCOMPARE(_slider->get(), -60);
        QVERIFY(_slider->item(QStringLiteral("halo")) == nullptr);
    }

    void direction_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<Direction>("direction");
        // A new slider stands at -70 facing right, so the single value -75 moves it away and keeps
        // it facing right. The later rows turn it left first where that is needed to tell the
        // cases apart.
        QTest::newRow("lower turns right") << QList<double>{-75} << Direction::right;
        QTest::newRow("higher turns left") << QList<double>{-75, -72} << Direction::left;
        QTest::newRow("same value keeps left") << QList<double>{-75, -72, -72} << Direction::left;
        // -75.5 is truncated to -75 before the comparison. Compared as it came, it would still
        // count as lower, so this row pins the result, not the order of the steps.
        QTest::newRow("same value keeps right") << QList<double>{-75, -75.5} << Direction::right;
        // -30 is clamped to -40 and turns the walker left, -75 turns it right, and -95 and -99
        // both become -90. The last step is therefore no change and must not turn it.
        QTest::newRow("clamped to the same end keeps it") << QList<double>{-30, -75, -95, -99} << Direction::right;
    }

    void direction()
    {
        QFETCH(QList<double>, values);
        QFETCH(Direction, direction);
        for (double value : values) {
            // Only the last picture is checked, so the earlier values serve to bring the slider to
            // a known direction.
            _slider->set(value);
        }
        QCOMPARE(thumb_colour(), direction == Direction::left ? LEFT_WALKER_COLOUR : RIGHT_WALKER_COLOUR);
    }

    void set_truncates_and_clamps_data()
    {
        QTest::addColumn<double>("input");
        QTest::addColumn<int>("value");
        QTest::addColumn<double>("x");
        QTest::newRow("below the range") << -95.0 << -90 << 315.0;
        QTest::newRow("above the range") << -30.0 << -40 << 50.0;
        QTest::newRow("truncated toward zero") << -70.9 << -70 << 209.0;
        QTest::newRow("just past the near end") << -40.9 << -40 << 50.0;
        // Truncation gives -89, not -90, and 50 + 5.3 * 49 = 309.7. Rounding to the nearest value
        // would put the thumb at 315.
        QTest::newRow("just inside the far end") << -89.99 << -89 << 309.7;
        // Far outside the range of int. Converting such a double to int is undefined in C++, so
        // the value has to be clamped before it is converted.
        QTest::newRow("huge") << 1e300 << -40 << 50.0;
        QTest::newRow("hugely negative") << -1e300 << -90 << 315.0;
    }

    void set_truncates_and_clamps()
    {
        QFETCH(double, input);
        QFETCH(int, value);
        QFETCH(double, x);
        _slider->set(input);
        QCOMPARE(_slider->get(), value);
        QCOMPARE(_slider->item(QStringLiteral("thumb"))->from.x(), x);
        // A value set by the program is not reported back; the callback is for changes the user
        // makes.
        QVERIFY(_commands.empty());
    }

    void set_ignores_nan()
    {
        // NaN compares false with everything, so a clamp built on comparisons cannot be relied on
        // to catch it. The slider must keep its former value, here the default.
        _slider->set(std::nan(""));
        QCOMPARE(_slider->get(), -70);
    }

    void fill_and_end_labels_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("fill");
        QTest::addColumn<bool>("blisko");
        QTest::addColumn<bool>("daleko");
        // At -40 the fill would have no length, so it is left out. The label of an end is also
        // left out while the thumb stands there, where the value text takes its place.
        QTest::newRow("near end") << -40 << false << false << true;
        QTest::newRow("one step in") << -41 << true << false << true;
        QTest::newRow("middle") << -70 << true << true << true;
        QTest::newRow("far end") << -90 << true << true << false;
    }

    void fill_and_end_labels()
    {
        QFETCH(int, value);
        QFETCH(bool, fill);
        QFETCH(bool, blisko);
        QFETCH(bool, daleko);
        _slider->set(value);
        const CanvasItem* fill_line = _slider->item(QStringLiteral("fill"));
        QCOMPARE(fill_line != nullptr, fill);
        // The row for -40 expects no fill, so the pointer may be null here even when the
        // comparison above passed.
        if (fill_line) {
            QCOMPARE(fill_line->from, QPointF(50, TRACK_Y));
            QCOMPARE(fill_line->to, QPointF(DistanceSlider::x_from_value(value), TRACK_Y));
        }
        QCOMPARE(_slider->item(QStringLiteral("blisko")) != nullptr, blisko);
        QCOMPARE(_slider->item(QStringLiteral("daleko")) != nullptr, daleko);
    }

    void drawing_order_and_places()
    {
        QStringList tags;
        for (const CanvasItem& item : _slider->items()) {
            tags << item.tag;
        }
        const QString tick = QStringLiteral("tick");
        // The order is the painting order, so a later item covers an earlier one. With neither
        // hover, drag nor keyboard focus, no halo or ring may appear in the list.
        QCOMPARE(tags, (QStringList{QStringLiteral("track"), QStringLiteral("fill"), QStringLiteral("laptop"), tick,
                                    tick, tick, tick, QStringLiteral("thumb"), QStringLiteral("value"),
                                    QStringLiteral("blisko"), QStringLiteral("daleko")}));
        QList<double> tick_x;
        for (const CanvasItem& item : _slider->items()) {
            if (item.tag == QStringLiteral("tick")) {
                tick_x << item.from.x();
                QCOMPARE(item.from.y(), TRACK_Y - 7);
                QCOMPARE(item.to.y(), TRACK_Y + 7);
            }
        }
        // Ticks stand at each ten between the ends, from -80 at 262 to -50 at 103. The ends
        // themselves have none.
        QCOMPARE(tick_x, (QList<double>{262, 209, 156, 103}));
        QCOMPARE(_slider->item(QStringLiteral("laptop"))->from, QPointF(22, TRACK_Y));
        QCOMPARE(_slider->item(QStringLiteral("laptop"))->picture.size(), QSize(32, 32));
        QCOMPARE(_slider->item(QStringLiteral("value"))->from, QPointF(209, TRACK_Y + 22));
        QCOMPARE(_slider->item(QStringLiteral("daleko"))->from, QPointF(315, TRACK_Y + 22));
    }

    void canvas_paints_the_items()
    {
        _slider->set(-70);
        const QImage painted = ui::canvas(*_slider)->grab().toImage();
        QCOMPARE(painted.size(), QSize(350, 58));
        // x = 130 lies between the ticks at 103 and 156 and left of the thumb at 209, so it shows
        // the fill. x = 290 lies right of the thumb and the last tick, so it shows the bare track.
        QCOMPARE(painted.pixelColor(130, 26), QColor(korvane::gui::TRACK_FILL));
        QCOMPARE(painted.pixelColor(290, 26), QColor(korvane::gui::TRACK_BG));
        // The tick reaches 7 pixels below the line; 6 below is still on it but clear of the track.
        QCOMPARE(painted.pixelColor(262, 26 + 6), QColor(korvane::gui::TICK_COLOUR));
        QCOMPARE(painted.pixelColor(5, 5), QColor(korvane::gui::CARD_BG));
        QCOMPARE(painted.pixelColor(22, 26), LAPTOP_COLOUR);
        QCOMPARE(painted.pixelColor(209, 26), RIGHT_WALKER_COLOUR);
    }

    void hover_shows_the_halo_and_the_hand()
    {
        // 9 pixels left and 14 below is about 16.6 from the thumb's centre, inside the halo's size
        // of 17. The later point, 22 to the right, is outside.
        hover_to(ui::canvas(*_slider), {200, 40});
        const CanvasItem* halo = _slider->item(QStringLiteral("halo"));
        QVERIFY(halo != nullptr);
        QCOMPARE(halo->from, QPointF(209, TRACK_Y));
        QCOMPARE(halo->size, 17.0);
        QCOMPARE(ui::canvas(*_slider)->cursor().shape(), Qt::PointingHandCursor);
        // The halo sits under the thumb.
        QStringList tags;
        for (const CanvasItem& item : _slider->items()) {
            tags << item.tag;
        }
        QVERIFY(tags.indexOf(QStringLiteral("halo")) < tags.indexOf(QStringLiteral("thumb")));

        hover_to(ui::canvas(*_slider), {209 + 22, TRACK_Y});
        QVERIFY(_slider->item(QStringLiteral("halo")) == nullptr);
        QCOMPARE(ui::canvas(*_slider)->cursor().shape(), Qt::ArrowCursor);
    }

    // The hover flag is only looked at again on motion without the button.
    void halo_stays_after_a_drag_until_the_pointer_moves_away()
    {
        hover_to(ui::canvas(*_slider), {209, TRACK_Y});
        press(ui::canvas(*_slider), {209, TRACK_Y});
        drag_to(ui::canvas(*_slider), {315, TRACK_Y});
        // The drag carried the thumb from 209 to 315, and the flag set by the first hover is still
        // on. That keeps the halo after the button is up.
        release(ui::canvas(*_slider), {315, TRACK_Y});
        QVERIFY(_slider->item(QStringLiteral("halo")) != nullptr);
        hover_to(ui::canvas(*_slider), {315, TRACK_Y});
        QVERIFY(_slider->item(QStringLiteral("halo")) != nullptr);
        hover_to(ui::canvas(*_slider), {100, TRACK_Y});
        QVERIFY(_slider->item(QStringLiteral("halo")) == nullptr);
    }

    void one_missing_picture_turns_all_to_glyphs()
    {
        const auto partial = slider_pictures({QStringLiteral("bieg_prawo.png")});
        korvane::gui::set_resource_dir(partial->path());
        QStringList logged;
        korvane::set_log_sink([&](const QString& line) { logged << line; });
        DistanceSlider slider;
        // The sink writes to a local list by reference, so it is taken off before any comparison.
        // A failed QCOMPARE returns at once and would leave the sink, and the partial directory,
        // in place for the tests that follow.
        korvane::set_log_sink({});
        korvane::gui::set_resource_dir(_pictures->path());

        // One line for the whole set of pictures. The laptop's picture is present here, yet it
        // must become a glyph too, so that the two styles never mix.
        QCOMPARE(logged.size(), 1);
        const QString& log = logged.front();
        QVERIFY2(log.startsWith(QStringLiteral("[DistanceSlider] Nie udało się załadować ikon: ")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("bieg_prawo.png")), qPrintable(log));
        const CanvasItem* laptop = slider.item(QStringLiteral("laptop"));
        const CanvasItem* thumb = slider.item(QStringLiteral("thumb"));
        QCOMPARE(laptop->kind, CanvasItem::Kind::text);
        QCOMPARE(laptop->text, QStringLiteral("💻"));
        QCOMPARE(thumb->kind, CanvasItem::Kind::text);
        QCOMPARE(thumb->text, QStringLiteral("🚶"));
        QCOMPARE(thumb->font.families().first(), korvane::gui::emoji_font_family());
        QCOMPARE(thumb->font.pointSize(), 16);
        // Moving nearer would turn a picture to the left; the glyph is the same for both
        // directions.
        slider.set(-50);
        QCOMPARE(slider.item(QStringLiteral("thumb"))->text, QStringLiteral("🚶"));
    }

    // The keys move the threshold as a drag would: the walker turns and
    // command is told, but only of a value that changed.
    void keys_move_the_threshold_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("moved_to");
        QTest::addColumn<QString>("walker");
        // The key is cast to int because the type of a row's value has to match its column's type
        // exactly.
        QTest::newRow("right: away") << -70 << int(Qt::Key_Right) << -71 << "prawo";
        QTest::newRow("left: nearer") << -70 << int(Qt::Key_Left) << -69 << "lewo";
        QTest::newRow("up") << -70 << int(Qt::Key_Up) << -69 << "lewo";
        QTest::newRow("down") << -70 << int(Qt::Key_Down) << -71 << "prawo";
        QTest::newRow("page up") << -70 << int(Qt::Key_PageUp) << -65 << "lewo";
        QTest::newRow("page down") << -70 << int(Qt::Key_PageDown) << -75 << "prawo";
        // A page is 5 dBm: -43 + 5 = -38 lies past the near end and stops at -40. It still counts
        // as a change and is reported once.
        QTest::newRow("page up near the end") << -43 << int(Qt::Key_PageUp) << -40 << "lewo";
        QTest::newRow("home: near end") << -70 << int(Qt::Key_Home) << -40 << "lewo";
        QTest::newRow("end: far end") << -70 << int(Qt::Key_End) << -90 << "prawo";
        QTest::newRow("right at the far end") << -90 << int(Qt::Key_Right) << -90 << "prawo";
        QTest::newRow("home at the near end") << -40 << int(Qt::Key_Home) << -40 << "lewo";
    }

    void keys_move_the_threshold()
    {
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, moved_to);
        QFETCH(QString, walker);
        // Arrive from the key's side, so the walker faces the other way first.
        _slider->set(walker == QStringLiteral("lewo") ? DistanceSlider::RSSI_MAX : DistanceSlider::RSSI_MIN);
        _slider->set(start);
        const QColor before = thumb_colour();
        // Sent to the slider itself, not its canvas, as the slider is the widget that takes the
        // focus.
        QTest::keyClick(_slider.get(), Qt::Key(key));
        QCOMPARE(_slider->get(), moved_to);
        QCOMPARE(_commands, moved_to == start ? std::vector<int>{} : std::vector<int>{moved_to});
        const QColor turned = walker == QStringLiteral("lewo") ? LEFT_WALKER_COLOUR : RIGHT_WALKER_COLOUR;
        // Where the key cannot move the value, the walker keeps its direction as well.
        QCOMPARE(thumb_colour(), moved_to == start ? before : turned);
        QCOMPARE(_slider->item(QStringLiteral("value"))->text, QStringLiteral("%1 dBm").arg(moved_to));
    }

    // A screen reader finds a slider, not a canvas: its value and range in
    // dBm, spoken with the minus sign; setting it acts as the user.
    void screen_reader_sees_the_threshold()
    {
        // The interface belongs to Qt's accessibility cache and must not be deleted here.
        QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(_slider.get());
        QVERIFY(slider != nullptr);
        QCOMPARE(slider->role(), QAccessible::Slider);
        QCOMPARE(slider->childCount(), 0);
        QCOMPARE(slider->text(QAccessible::Value), QStringLiteral("\u2212" "70 dBm"));
        QAccessibleValueInterface* value = slider->valueInterface();
        QVERIFY(value != nullptr);
        QCOMPARE(value->currentValue().toInt(), -70);
        QCOMPARE(value->minimumValue().toInt(), -90);
        QCOMPARE(value->maximumValue().toInt(), -40);
        QCOMPARE(value->minimumStepSize().toInt(), 1);
        QVERIFY(slider->state().focusable);
        // Truncated toward zero like set(), to -62, but reported through the callback, which set()
        // does not do.
        value->setCurrentValue(-62.7);
        QCOMPARE(_slider->get(), -62);
        QCOMPARE(_commands, std::vector<int>{-62});
        QCOMPARE(slider->text(QAccessible::Value), QStringLiteral("\u2212" "62 dBm"));
        value->setCurrentValue(-200);
        QCOMPARE(_slider->get(), -90);
        QCOMPARE(DistanceSlider::spoken_value(-40), QStringLiteral("\u2212" "40 dBm"));
    }

    // Like the buttons: focus from the keyboard draws a one-pixel ring on the
    // canvas's edge; a click neither takes the focus nor draws one.
    void focus_ring_only_from_the_keyboard()
    {
        _slider->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_slider.get()));
        // Activated, its window handed it the focus: that shows no ring either.
        QVERIFY(_slider->hasFocus());
        QVERIFY(_slider->item(QStringLiteral("focus")) == nullptr);
        // setFocus() on a widget that already has the focus does nothing, so the focus is dropped
        // before it is given again for another reason.
        _slider->clearFocus();
        QWidget* canvas = ui::canvas(*_slider);
        // As from the pointer: Qt gives a click's focus to spontaneous presses only.
        QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(100, 26));
        QCOMPARE(_slider->get(), DistanceSlider::value_from_x(100));
        QVERIFY(!_slider->hasFocus());
        QVERIFY(_slider->item(QStringLiteral("focus")) == nullptr);
        const QColor unfocused_edge = painted_colour(canvas, {175, 0});

        _slider->setFocus(Qt::TabFocusReason);
        const CanvasItem* ring = _slider->item(QStringLiteral("focus"));
        QVERIFY(ring != nullptr);
        QCOMPARE(ring->kind, CanvasItem::Kind::ring);
        // Last in the list, so that the ring is painted over everything else. The colours are then
        // read at the middle of the top, bottom and left edges of the 350 by 58 canvas.
        QCOMPARE(_slider->items().back().tag, QStringLiteral("focus"));
        QCOMPARE(painted_colour(canvas, {175, 0}), QColor(korvane::gui::FOCUS_OUTLINE));
        QCOMPARE(painted_colour(canvas, {175, 57}), QColor(korvane::gui::FOCUS_OUTLINE));
        QCOMPARE(painted_colour(canvas, {0, 29}), QColor(korvane::gui::FOCUS_OUTLINE));

        _slider->clearFocus();
        QVERIFY(_slider->item(QStringLiteral("focus")) == nullptr);
        QCOMPARE(painted_colour(canvas, {175, 0}), unfocused_edge);
        _slider->setFocus(Qt::OtherFocusReason);
        QVERIFY(_slider->item(QStringLiteral("focus")) == nullptr);
    }

    void initial_value_is_clamped()
    {
        // The callback is empty here, and neither building the slider nor setting it needs one.
        DistanceSlider slider(nullptr, {}, -120);
        QCOMPARE(slider.get(), -90);
        // The direction logic starts from the clamped value: the same value keeps the walker.
        slider.set(-95);
        QCOMPARE(slider.item(QStringLiteral("thumb"))->picture.pixelColor(16, 16), RIGHT_WALKER_COLOUR);
    }
};

QTEST_MAIN(DistanceSliderTest)
#include "tst_distance_slider.moc"
