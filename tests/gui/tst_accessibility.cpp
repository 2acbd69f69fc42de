// The main window with the keyboard alone and as a screen reader finds it:
// the Tab order, the keys, the focus rings, the accessible tree and what is
// announced.

#include "gui/proximity_gui.h"
#include "gui/theme.h"

#include "gui_test_support.h"
#include "support/gui_widgets.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QChildEvent>
#include <QPointer>
#include <QTest>

#include <map>
#include <memory>
#include <vector>

using korvane::gui::ProximityGUI;
using namespace korvane::gui::testing;
namespace theme = korvane::gui;
namespace ui = korvane::test::ui;

namespace {

bool has_emoji(const QString& text)
{
    const QList<uint> characters = text.toUcs4();
    return std::any_of(characters.begin(), characters.end(),
                       [](uint c) { return QChar::category(char32_t(c)) == QChar::Symbol_Other; });
}

// Every interface from `root` down, depth first; a combo box's own parts
// (its line edit and list) are Qt's and stay out.
void collect(QAccessibleInterface* root, std::vector<QAccessibleInterface*>& found)
{
    found.push_back(root);
    if (root->role() == QAccessible::ComboBox) {
        return;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface* child = root->child(i)) {
            collect(child, found);
        }
    }
}

QAccessibleInterface* accessible(QObject* object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// The texts announced inside the status line, in order: each announcement
// is a notification of its own, heard when it is shown.
class AnnouncementLog : public QObject {
public:
    explicit AnnouncementLog(QWidget* status_line) { status_line->installEventFilter(this); }

    QStringList heard;
    std::vector<QPointer<QWidget>> notifications;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
        } else if (event->type() == QEvent::Show && object->objectName() == QStringLiteral("status_announcement")) {
            auto* notification = static_cast<QWidget*>(object);
            heard << notification->accessibleName();
            notifications.emplace_back(notification);
        }
        return false;
    }
};

} // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _resources;
    QPointer<ProximityGUI> _window;
    std::vector<int> _thresholds;
    int _scans = 0;

    void start_with(const QString& target)
    {
        ui::device_combo(*_window)->setEditText(target);
        _window->_toggle_protection();
        QVERIFY(_window->is_active);
    }

    static QWidget* focused() { return QApplication::focusWidget(); }

    static void press_key(Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); }

private slots:
    void initTestCase() { _resources = installed_slider_pictures(); }

    void init()
    {
        _thresholds.clear();
        _scans = 0;
        _window = new ProximityGUI([this](const korvane::Settings& settings) { _thresholds.push_back(settings.threshold); },
                                   [] {}, [this] { ++_scans; });
        _window->show();
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window));
    }

    void cleanup() { delete _window; }

    // Every control is named in Polish without emoji, with its role and
    // value; nothing that takes the focus is left out of the list.
    void accessible_tree_names_every_control()
    {
        struct Control {
            QAccessible::Role role;
            QString name;
            QString value;
        };
        const std::map<QString, Control> expected{
            {QStringLiteral("device_combo"),
             {QAccessible::ComboBox, QStringLiteral("Urządzenie BLE"), QStringLiteral("<Wybierz lub skanuj>")}},
            {QStringLiteral("btn_scan"), {QAccessible::Button, QStringLiteral("Skanuj"), QString()}},
            {QStringLiteral("chk_follow_address"),
             {QAccessible::CheckBox, QStringLiteral("Śledź tylko to sparowane urządzenie"), QString()}},
            {QStringLiteral("slider_rssi"),
             {QAccessible::Slider, QStringLiteral("Próg czułości"), QStringLiteral("\u2212" "70 dBm")}},
            {QStringLiteral("btn_calibrate"),
             {QAccessible::Button, QStringLiteral("Kalibruj dystans (~5 m)"), QString()}},
            {QStringLiteral("chk_idle_wait"),
             {QAccessible::CheckBox, QStringLiteral("Nie blokuj, gdy używam komputera"), QString()}},
            {QStringLiteral("slider_time"),
             {QAccessible::Slider, QStringLiteral("Opóźnienie blokady"), QStringLiteral("1")}},
            {QStringLiteral("card_status"), {QAccessible::Button, QStringLiteral("Wykres sygnału"), QString()}},
            {QStringLiteral("lbl_live_rssi"), {QAccessible::StatusBar, QStringLiteral("Stan ochrony"), QString()}},
            {QStringLiteral("btn_resume"), {QAccessible::Button, QStringLiteral("Wznów ochronę"), QString()}},
            {QStringLiteral("btn_toggle"), {QAccessible::Button, QStringLiteral("Aktywuj Ochronę"), QString()}},
            {QStringLiteral("chk_login_start"),
             {QAccessible::CheckBox, QStringLiteral("Włączaj ochronę po zalogowaniu"), QString()}},
        };
        std::vector<QAccessibleInterface*> tree;
        collect(accessible(_window), tree);
        QStringList seen;
        for (QAccessibleInterface* node : tree) {
            const QString name = node->text(QAccessible::Name);
            QVERIFY2(!has_emoji(name), qPrintable(name));
            const QString object_name = node->object() ? node->object()->objectName() : QString();
            const auto control = expected.find(object_name);
            if (control == expected.end()) {
                QVERIFY2(!node->state().focusable, qPrintable(QStringLiteral("unlisted control ") + object_name));
                continue;
            }
            seen << object_name;
            QCOMPARE(node->role(), control->second.role);
            // A combo box's name is its text on Linux and macOS (its label
            // relation names it there), the name given on Windows.
            if (node->role() != QAccessible::ComboBox) {
                QCOMPARE(name, control->second.name);
            }
            // All but the status line, which is read, not used.
            QCOMPARE(node->state().focusable, node->role() != QAccessible::StatusBar);
            if (!control->second.value.isEmpty()) {
                QCOMPARE(node->text(QAccessible::Value), control->second.value);
            }
        }
        QCOMPARE(seen.size(), qsizetype(expected.size()));

        QAccessibleValueInterface* delay = accessible(ui::slider_time(*_window))->valueInterface();
        QCOMPARE(delay->minimumValue().toInt(), 1);
        QCOMPARE(delay->maximumValue().toInt(), 10);
        QAccessibleValueInterface* threshold = accessible(ui::slider_rssi(*_window))->valueInterface();
        QCOMPARE(threshold->currentValue().toInt(), -70);
        QCOMPARE(threshold->minimumValue().toInt(), -90);
        QCOMPARE(threshold->maximumValue().toInt(), -40);

        // The device field is labelled by its section's title, both ways.
        QAccessibleInterface* combo = accessible(ui::device_combo(*_window));
        const auto labels = combo->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.front().first->text(QAccessible::Name), QStringLiteral("Urządzenie BLE"));
        QCOMPARE(labels.front().first->role(), QAccessible::StaticText);
        QAccessibleInterface* title = nullptr;
        for (QAccessibleInterface* node : tree) {
            for (const auto& [other, relation] : node->relations(QAccessible::Labelled)) {
                if (other->object() == combo->object()) {
                    title = node;
                }
            }
        }
        QVERIFY(title != nullptr);
        QCOMPARE(title->role(), QAccessible::StaticText);
        QCOMPARE(title->text(QAccessible::Name), QStringLiteral("Urządzenie BLE"));
        // The status card is pressed as a button is.
        QAccessibleInterface* card = accessible(ui::card_status(*_window));
        QVERIFY(card->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        card->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(ui::signal_chart() != nullptr && ui::signal_chart()->isVisible());
    }

    // The names follow the buttons' texts, still without the emoji.
    void button_names_follow_their_text()
    {
        QTest::mouseClick(ui::btn_scan(*_window), Qt::LeftButton);
        QCOMPARE(accessible(ui::btn_scan(*_window))->text(QAccessible::Name), QStringLiteral("Szukam…"));
        _window->update_devices_list({QStringLiteral("A")});
        QCOMPARE(accessible(ui::btn_scan(*_window))->text(QAccessible::Name), QStringLiteral("Skanuj"));
        start_with(QStringLiteral("A"));
        QCOMPARE(accessible(ui::btn_toggle(*_window))->text(QAccessible::Name), QStringLiteral("Zatrzymaj Ochronę"));
        accessible(ui::btn_toggle(*_window))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(!_window->is_active);
    }

    void tab_reaches_the_controls_in_order()
    {
        ui::device_combo(*_window)->setFocus(Qt::TabFocusReason);
        QStringList order{focused()->objectName()};
        for (int i = 0; i < 9; ++i) {
            press_key(Qt::Key_Tab);
            order << focused()->objectName();
        }
        QCOMPARE(order, (QStringList{QStringLiteral("device_combo"), QStringLiteral("btn_scan"),
                                     QStringLiteral("slider_rssi"), QStringLiteral("btn_calibrate"),
                                     QStringLiteral("chk_idle_wait"), QStringLiteral("slider_time"),
                                     QStringLiteral("card_status"),
                                     QStringLiteral("btn_toggle"), QStringLiteral("chk_login_start"),
                                     QStringLiteral("device_combo")}));
    }

    // Set from the keyboard, the threshold is shown and used as a drag's is.
    void distance_slider_follows_the_keys()
    {
        ui::btn_scan(*_window)->setFocus(Qt::TabFocusReason);
        press_key(Qt::Key_Tab);
        QCOMPARE(focused(), ui::slider_rssi(*_window));
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_PageDown, Qt::Key_Left}) {
            press_key(key);
        }
        QCOMPARE(ui::slider_rssi(*_window)->get(), -76);
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: -76 dBm"));
        QCOMPARE(accessible(ui::slider_rssi(*_window))->text(QAccessible::Value), QStringLiteral("\u2212" "76 dBm"));
        press_key(Qt::Key_Home);
        QCOMPARE(ui::lbl_rssi(*_window)->text(), QStringLiteral("Próg: -40 dBm"));
        press_key(Qt::Key_PageDown);
        start_with(QStringLiteral("A"));
        QCOMPARE(_thresholds, std::vector<int>{-45});
    }

    // The buttons' ring, for the controls that draw it themselves or have it
    // drawn around them: shown for focus from the keyboard only.
    void focus_ring_only_from_the_keyboard_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("delay slider") << "slider_time";
        QTest::newRow("status card") << "card_status";
        QTest::newRow("distance slider") << "slider_rssi";
    }

    void focus_ring_only_from_the_keyboard()
    {
        QFETCH(QString, control);
        QWidget* target = _window->findChild<QWidget*>(control);
        QVERIFY(target != nullptr);
        // The top edge's middle, in the window: the ring's place.
        const QRect box(target->mapTo(_window.data(), QPoint(0, 0)), target->size());
        const int ring_y = control == QStringLiteral("slider_time") ? box.top() - 2
                           : control == QStringLiteral("slider_rssi") ? box.top() + 5
                                                                      : box.top();
        const QPoint ring(box.center().x(), ring_y);
        auto painted = [&] { return _window->grab().toImage().pixelColor(ring); };
        const QColor unfocused = painted();
        QVERIFY(unfocused != QColor(theme::FOCUS_OUTLINE));

        target->setFocus(Qt::MouseFocusReason);
        QVERIFY(target->hasFocus());
        if (control != QStringLiteral("card_status")) {
            // A style sheet's :focus does not ask how the focus came.
            QCOMPARE(painted(), unfocused);
        }
        target->clearFocus();
        target->setFocus(Qt::TabFocusReason);
        QCOMPARE(painted(), QColor(theme::FOCUS_OUTLINE));
        ui::btn_toggle(*_window)->setFocus(Qt::TabFocusReason);
        QCOMPARE(painted(), unfocused);
    }

    // Tab onto the status card, then Space or Enter opens the chart; Esc closes it.
    void status_card_opens_the_chart_from_the_keyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("enter") << int(Qt::Key_Enter);
        QTest::newRow("return") << int(Qt::Key_Return);
    }

    void status_card_opens_the_chart_from_the_keyboard()
    {
        QFETCH(int, key);
        QVERIFY(ui::card_status(*_window)->toolTip().contains(QStringLiteral("Spację lub Enter")));
        ui::slider_time(*_window)->setFocus(Qt::TabFocusReason);
        press_key(Qt::Key_Tab);
        QCOMPARE(focused(), ui::card_status(*_window));
        QTest::keyClick(ui::card_status(*_window), Qt::Key_A);
        QVERIFY(ui::signal_chart() == nullptr);
        QTest::keyClick(ui::card_status(*_window), Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        korvane::gui::SignalChart* chart = ui::signal_chart();
        QVERIFY(chart != nullptr && chart->isVisible());
        QTest::keyClick(chart, Qt::Key_Escape);
        QVERIFY(!chart->isVisible());
    }

    // Enter and Return press the focused button as Space does.
    void enter_presses_the_focused_button_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("enter") << int(Qt::Key_Enter);
        QTest::newRow("return") << int(Qt::Key_Return);
        QTest::newRow("space") << int(Qt::Key_Space);
    }

    void enter_presses_the_focused_button()
    {
        QFETCH(int, key);
        // The keypad's Enter carries the keypad modifier; the others none.
        const Qt::KeyboardModifiers keypad = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        ui::btn_scan(*_window)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(ui::btn_scan(*_window), Qt::Key(key), keypad);
        QCOMPARE(_scans, 1);
        ui::device_combo(*_window)->setEditText(QStringLiteral("A"));
        ui::btn_toggle(*_window)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(ui::btn_toggle(*_window), Qt::Key(key), keypad);
        QVERIFY(_window->is_active);
    }

    // Reports change the status line's text, never its name, so a screen
    // reader is not told of each; the text is there when it asks.
    void status_line_is_read_when_asked()
    {
        QAccessibleInterface* status = accessible(ui::lbl_live_rssi(*_window));
        QAccessibleTextInterface* text = status->textInterface();
        QVERIFY(text != nullptr);
        QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("Oczekuje na start"));
        start_with(QStringLiteral("A"));
        _window->update_live_status(-61.0, -60, false);
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Stan ochrony"));
        QCOMPARE(ui::lbl_live_rssi(*_window)->accessibleName(), QStringLiteral("Stan ochrony"));
        QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("EMA: -61.0 dBm  │  Live: -60 dBm"));
    }

    // A lock, a failed lock, protection started or stopped and a Bluetooth
    // problem are each announced once; reports and repeats are not.
    void announcements_come_once_each()
    {
        AnnouncementLog log(ui::lbl_live_rssi(*_window));
        _window->pause_callback = [] {};
        _window->resume_callback = [] {};
        _window->wall_clock = [] { return QDateTime(QDate(2026, 1, 5), QTime(14, 0)); };
        auto status_spoken = [&] { return theme::spoken_text(ui::lbl_live_rssi(*_window)->text()); };
        QStringList expected;

        start_with(QStringLiteral("A"));
        expected << QStringLiteral("Ochrona włączona");
        for (int report = 0; report < 3; ++report) {
            _window->update_live_status(-61.0 - report, -60, false);
        }
        _window->update_live_status(0, 0, true);
        _window->update_live_status(-61.0, -60, false);
        _window->update_live_status(0, 0, true);
        expected << QStringLiteral("Komputer zablokowany") << QStringLiteral("Komputer zablokowany");
        _window->lock_failed();
        // Heard as its own line under the live values shows it.
        expected << QStringLiteral("Blokada nie powiodła się");
        _window->lock_failed();
        _window->scan_lost(QStringLiteral("adapter wyłączony"));
        expected << status_spoken();
        _window->scan_lost(QStringLiteral("adapter wyłączony"));
        QCOMPARE(expected.back(), QStringLiteral("Bluetooth: adapter wyłączony"));
        _window->_toggle_protection();
        expected << QStringLiteral("Ochrona wyłączona");
        start_with(QStringLiteral("A"));
        _window->pause_protection(std::chrono::minutes(15));
        expected << QStringLiteral("Ochrona włączona") << QStringLiteral("Ochrona wstrzymana do 14:15");
        ui::pause_timer(*_window)->setInterval(0);
        QTRY_VERIFY(_window->is_active);
        expected << QStringLiteral("Ochrona włączona");
        _window->protection_failed(QStringLiteral("brak adaptera"));
        expected << QStringLiteral("Bluetooth: brak adaptera");
        QCOMPARE(log.heard, expected);

        // Only the last one stays, as a notification in the status line.
        QCOMPARE(std::count_if(log.notifications.begin(), log.notifications.end(),
                               [](const QPointer<QWidget>& notification) { return !notification.isNull(); }),
                 1);
        QAccessibleInterface* last = accessible(log.notifications.back());
        QCOMPARE(last->role(), QAccessible::Notification);
        QCOMPARE(last->parent()->role(), QAccessible::StatusBar);
        QCOMPARE(last->childCount(), 1);
        QCOMPARE(last->child(0)->role(), QAccessible::StaticText);
        QCOMPARE(last->child(0)->text(QAccessible::Name), QStringLiteral("Bluetooth: brak adaptera"));
    }

    // A note beside the device title is heard once as it appears: a device
    // that counts from the next start, other devices with the followed name,
    // a device scan that failed.
    void device_notes_are_heard_as_they_appear()
    {
        AnnouncementLog log(ui::lbl_live_rssi(*_window));
        QComboBox* combo = ui::device_combo(*_window);
        start_with(QStringLiteral("A"));
        combo->setEditText(QStringLiteral("B"));
        combo->setEditText(QStringLiteral("BC"));
        combo->setEditText(QStringLiteral("A"));
        _window->shared_name_heard(2);
        _window->shared_name_heard(2);
        _window->shared_name_heard(3);
        _window->shared_name_heard(0);
        _window->_toggle_protection();
        _window->device_scan_failed(QStringLiteral("usługa BlueZ nie działa"));
        QCOMPARE(log.heard, (QStringList{QStringLiteral("Ochrona włączona"),
                                         QStringLiteral("Zmiana od następnego uruchomienia ochrony"),
                                         QStringLiteral("2 urządzenia o tej nazwie"),
                                         QStringLiteral("3 urządzenia o tej nazwie"), QStringLiteral("Ochrona wyłączona"),
                                         QStringLiteral("Bluetooth: usługa BlueZ nie działa")}));
    }

    // Hidden in the tray, the window keeps no announcement to be read out
    // late when it shows again, nor hides one (which would be read again).
    void hidden_window_announces_nothing()
    {
        AnnouncementLog log(ui::lbl_live_rssi(*_window));
        start_with(QStringLiteral("A"));
        QCOMPARE(log.heard.size(), 1);
        EventCounter hides(QEvent::Hide, {log.notifications.back().data()});
        _window->hide();
        QVERIFY(log.notifications.back().isNull());
        QCOMPARE(hides.count, 0);
        _window->update_live_status(0, 0, true);
        _window->show();
        QCOMPARE(log.heard.size(), 1);
        QVERIFY(ui::lbl_live_rssi(*_window)->findChild<QWidget*>(QStringLiteral("status_announcement")) == nullptr);
    }
};

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
