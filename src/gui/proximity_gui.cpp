#include "gui/proximity_gui.h"

#include "common/escaped_text.h"
#include "common/number_format.h"
#include "gui/click_filter.h"
#include "gui/placeholder_selector.h"
#include "gui/resources.h"
#include "gui/status_label.h"
#include "gui/theme.h"
#include "gui/theme_button.h"
#include "gui/window_accessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace korvane::gui {

namespace {

const QString PLACEHOLDER_INITIAL = QStringLiteral("<Wybierz lub skanuj>");
const QString PLACEHOLDER_NONE = QStringLiteral("<Nie znaleziono>");
const QString TOGGLE_START_TEXT = QStringLiteral("🛡  Aktywuj Ochronę");
const QString TOGGLE_STOP_TEXT = QStringLiteral("⏹  Zatrzymaj Ochronę");
const QString SCAN_TEXT = QStringLiteral("🔍 Skanuj");
const QString STARTING_TEXT = QStringLiteral("⏳  Uruchamianie…");
const QString STOPPED_TEXT = QStringLiteral("●  Zatrzymano");
const QString LOCK_FAILED_TEXT = QStringLiteral("Blokada nie powiodła się");
// Announced to screen readers; the status line's texts say more, with emoji.
const QString PROTECTION_ON_TEXT = QStringLiteral("Ochrona włączona");
const QString PROTECTION_OFF_TEXT = QStringLiteral("Ochrona wyłączona");
const QString WAITING_FOR_ADAPTER_TEXT = QStringLiteral("⏳  Czekam na adapter Bluetooth…");
const QString NAME_CHANGE_NOTE = QStringLiteral("zmiana od następnego uruchomienia ochrony");

const QString SHARED_NAME_EXPLANATION =
    QStringLiteral("Program nie odróżni ich od siebie: gdy odejdziesz z jednym z nich, drugie może podtrzymać "
                   "sygnał i komputer się nie zablokuje.");
const QString FOLLOW_ADDRESS_TEXT = QStringLiteral("Śledź tylko to sparowane urządzenie");
const QString FOLLOW_ADDRESS_EXPLANATION =
    QStringLiteral("Ochrona śledzi wtedy adres, który komputer zapamiętał przy parowaniu, a nie nazwę: inne "
                   "urządzenie o tej samej nazwie nie podtrzyma sygnału.");
const QString SHARED_NAME_PAIRED_HINT =
    QStringLiteral("To urządzenie jest sparowane: zaznacz „%1” pod polem urządzenia, a od następnego "
                   "uruchomienia ochrony będzie się liczyło tylko ono.")
        .arg(FOLLOW_ADDRESS_TEXT);
// Between the section's title and the warning beside it.
constexpr int SHARED_NAME_GAP = 12;

// The delay slider holds whole seconds.
constexpr int DELAY_MIN = static_cast<int>(Settings::TIMEOUT_MIN);
constexpr int DELAY_MAX = static_cast<int>(Settings::TIMEOUT_MAX);
constexpr int DELAY_DEFAULT = static_cast<int>(Settings::TIMEOUT_DEFAULT);
constexpr int ROW_HEIGHT = 32;
const QString IDLE_WAIT_TEXT = QStringLiteral("⏳  Słaby sygnał — czekam na bezczynność");
const QString IDLE_WAIT_EXPLANATION =
    QStringLiteral("Blokada przy słabym sygnale czeka, aż klawiatura i mysz będą nieużywane przez 15 s.\n"
                   "Utrata sygnału blokuje jak zawsze.");
// The resume button beside the paused status.
constexpr int RESUME_WIDTH = 64;
constexpr int RESUME_HEIGHT = 26;
constexpr int RESUME_GAP = 6;

// What starting protection or a calibration accepts as a device.
bool names_a_device(const QString& text)
{
    return !text.isEmpty() && !text.startsWith(u'<');
}

// What a scan keeps as the user's choice.
bool is_real_selection(const QString& text)
{
    return !text.isEmpty() && text != PLACEHOLDER_INITIAL && text != PLACEHOLDER_NONE;
}

long long truncated(double value)
{
    constexpr double limit = 1e15;
    return static_cast<long long>(std::trunc(std::clamp(value, -limit, limit)));
}

QPushButton* make_button(const QString& content, const QFont& font, const QString& style)
{
    auto* button = new ThemeButton(content);
    renew_accessible_interface(button);
    button->setFont(font);
    button->setStyleSheet(style);
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the focus where it was; Tab still reaches the button.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// The window's option boxes: secondary text, the accent's check mark.
QCheckBox* make_option_box(const QString& text, const QString& name, int point_size)
{
    auto* box = new QCheckBox(text);
    box->setObjectName(name);
    box->setFont(ui_font(point_size));
    set_text_colour(box, TEXT_SECONDARY);
    // Fusion draws the check mark in the Text colour: the accent, as the other controls' marks.
    QPalette box_palette = box->palette();
    box_palette.setColor(QPalette::Text, QColor(ACCENT));
    box->setPalette(box_palette);
    box->setCursor(Qt::PointingHandCursor);
    return box;
}

} // namespace

ProximityGUI::ProximityGUI(StartCallback start_callback, StopCallback stop_callback, ScanCallback scan_callback,
                           CalibrateCallback calibrate_callback)
    : start_callback(std::move(start_callback)),
      stop_callback(std::move(stop_callback)),
      scan_callback(std::move(scan_callback)),
      calibrate_callback(std::move(calibrate_callback))
{
    static const bool accessible_installed = (QAccessible::installFactory(window_accessible), true);
    (void)accessible_installed;
    setWindowTitle(QStringLiteral("Korvane"));
    setFixedSize(WIDTH, HEIGHT);
    _load_icons();
    apply_dark_theme();
    fill_background(this, BG_DARK);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 12, 16, 12);
    main = new QFrame;
    main->setObjectName(QStringLiteral("main"));
    main->setFrameShape(QFrame::NoFrame);
    outer->addWidget(main);
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _build(column);

    pause_timer = new QTimer(this);
    pause_timer->setObjectName(QStringLiteral("pause_timer"));
    pause_timer->setSingleShot(true);
    pause_timer->setTimerType(Qt::PreciseTimer);
    connect(pause_timer, &QTimer::timeout, this, [this] { _on_pause_over(); });
    hold_timer = new QTimer(this);
    hold_timer->setObjectName(QStringLiteral("hold_timer"));
    hold_timer->setSingleShot(true);
    hold_timer->setTimerType(Qt::PreciseTimer);
    connect(hold_timer, &QTimer::timeout, this, [this] { _end_hold(); });
    _published_state = protection_state();
}

void ProximityGUI::_load_icons()
{
    // Both icons are optional; a missing or broken file leaves Qt's default.
    // The picture replaces the .ico, so the .ico, whose every size would be
    // decoded, is read only when there is no picture.
    const QString png_path = resource_path(QStringLiteral("logo.png"));
    if (QFile::exists(png_path)) {
        const QImage png = QImageReader(png_path).read();
        if (!png.isNull()) {
            _icon_img = QIcon(QPixmap::fromImage(png));
            QApplication::setWindowIcon(*_icon_img);
            setWindowIcon(*_icon_img);
            return;
        }
    }
    const QString ico_path = resource_path(QStringLiteral("logo.ico"));
    if (QFile::exists(ico_path)) {
        const QIcon ico(ico_path);
        if (!ico.availableSizes().isEmpty()) {
            setWindowIcon(ico);
        }
    }
}

QLabel* ProximityGUI::_section(QVBoxLayout* layout, const QString& title)
{
    QLabel* label = plain_label(title, ui_font(11, true), TEXT_SECONDARY);
    label->setAccessibleName(spoken_text(title));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(5, 0, 5, 0);
    layout->addSpacing(8);
    layout->addWidget(label);
    layout->addSpacing(2);
    return label;
}

QFrame* ProximityGUI::_card(QVBoxLayout* layout, const QString& name, QVBoxLayout*& inside)
{
    auto* card = new QFrame;
    card->setObjectName(name);
    card->setStyleSheet(card_style(card->objectName()));
    inside = new QVBoxLayout(card);
    inside->setContentsMargins(1, 1, 1, 1);
    inside->setSpacing(0);
    layout->addWidget(card);
    layout->addSpacing(2);
    return card;
}

void ProximityGUI::_build(QVBoxLayout* column)
{
    _build_header(column);
    _build_device_card(column);
    _build_threshold_card(column);
    _build_delay_card(column);
    _build_status_card(column);
    _build_toggle(column);
    _build_login_start(column);
    column->addStretch();
}

void ProximityGUI::_build_header(QVBoxLayout* column)
{
    auto* header = new QWidget;
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 0);
    QLabel* title = plain_label(QStringLiteral("🔒 Korvane"), ui_font(22, true), TEXT_PRIMARY);
    title->setAccessibleName(spoken_text(title->text()));
    header_row->addWidget(title);
    header_row->addStretch();
    QLabel* subtitle = plain_label(QStringLiteral("Ochrona zbliżeniowa BLE"), ui_font(10), TEXT_SECONDARY);
    subtitle->setContentsMargins(0, 6, 0, 6);
    header_row->addWidget(subtitle);
    column->addWidget(header);
    column->addSpacing(6);
}

void ProximityGUI::_build_device_card(QVBoxLayout* column)
{
    QLabel* device_title = _section(column, QStringLiteral("📡  Urządzenie BLE"));
    // In the title row's free right end, so a warning moves nothing.
    lbl_shared_name = plain_label(QString(), ui_font(10, true), WARNING);
    lbl_shared_name->setObjectName(QStringLiteral("lbl_shared_name"));
    lbl_shared_name->setToolTip(SHARED_NAME_EXPLANATION);
    lbl_shared_name->hide();
    auto* title_row = new QHBoxLayout(device_title);
    // The title keeps the size it asks for itself.
    title_row->setSizeConstraint(QLayout::SetNoConstraint);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->addStretch();
    // Small, so that its longest text fits beside the title.
    lbl_device_note = plain_label(QString(), ui_font(8), WARNING);
    lbl_device_note->setObjectName(QStringLiteral("lbl_device_note"));
    lbl_device_note->hide();
    title_row->addWidget(lbl_device_note, 0, Qt::AlignVCenter);
    title_row->addWidget(lbl_shared_name, 0, Qt::AlignVCenter);
    QVBoxLayout* card = nullptr;
    QFrame* device_card = _card(column, QStringLiteral("device_card"), card);
    auto* device_row = new QHBoxLayout;
    device_row->setContentsMargins(10, 8, 10, 8);
    device_row->setSpacing(8);
    device_combo = new_combo_box();
    device_combo->setObjectName(QStringLiteral("device_combo"));
    // Editable, so a device that was silent during the scan can be typed in.
    device_combo->setEditable(true);
    device_combo->setInsertPolicy(QComboBox::NoInsert);
    device_combo->completer()->setCaseSensitivity(Qt::CaseSensitive);
    _set_choices({PLACEHOLDER_INITIAL}, PLACEHOLDER_INITIAL);
    device_combo->setFont(ui_font(12));
    device_combo->view()->setFont(ui_font(11));
    device_combo->setStyleSheet(combo_style());
    device_combo->setFixedSize(225, ROW_HEIGHT);
    // The section's title labels the field for assistive technology. Qt looks
    // for a field's label among the field's siblings only (and on Linux names
    // a combo box by its text), so a hidden copy of the title inside the card
    // gives the field its "labelled by" as well.
    device_combo->setAccessibleName(device_title->accessibleName());
    device_title->setBuddy(device_combo);
    auto* field_label = new QLabel(device_title->accessibleName(), device_card);
    field_label->setObjectName(QStringLiteral("lbl_device_field"));
    field_label->setTextFormat(Qt::PlainText);
    field_label->setBuddy(device_combo);
    field_label->hide();
    new PlaceholderSelector(device_combo, {PLACEHOLDER_INITIAL, PLACEHOLDER_NONE});
    connect(device_combo, &QComboBox::editTextChanged, this, [this] { _update_device_note(); });
    device_row->addWidget(device_combo);
    device_row->addStretch();
    btn_scan = make_button(SCAN_TEXT, ui_font(12, true), button_style(ACCENT, ACCENT_HOVER, TEXT_PRIMARY, 8));
    btn_scan->setObjectName(QStringLiteral("btn_scan"));
    btn_scan->setFixedSize(110, ROW_HEIGHT);
    connect(btn_scan, &QPushButton::clicked, this, [this] { _on_scan_click(); });
    device_row->addWidget(btn_scan);
    card->addLayout(device_row);
    chk_follow_address = make_option_box(FOLLOW_ADDRESS_TEXT, QStringLiteral("chk_follow_address"), 10);
    chk_follow_address->setToolTip(FOLLOW_ADDRESS_EXPLANATION);
    chk_follow_address->hide();
    connect(chk_follow_address, &QCheckBox::toggled, this, [this] { _update_device_note(); });
    // Hidden, the row takes no room: the card is as before. Shown, it takes
    // most of the device row's padding (see _refresh_follow_address).
    device_row_layout = device_row;
    follow_row = new QWidget;
    follow_row->setObjectName(QStringLiteral("follow_row"));
    auto* follow_layout = new QHBoxLayout(follow_row);
    follow_layout->setContentsMargins(10, 0, 10, 3);
    follow_layout->addWidget(chk_follow_address, 0, Qt::AlignLeft);
    follow_row->hide();
    card->addWidget(follow_row);
    connect(device_combo, &QComboBox::currentTextChanged, this, [this] { _refresh_follow_address(); });
}

void ProximityGUI::_build_threshold_card(QVBoxLayout* column)
{
    _section(column, QStringLiteral("📏  Próg czułości RSSI"));
    QVBoxLayout* card = nullptr;
    _card(column, QStringLiteral("threshold_card"), card);
    card->addSpacing(8);
    lbl_rssi =
        plain_label(QStringLiteral("Próg: %1 dBm").arg(Settings::THRESHOLD_DEFAULT), ui_font(13, true), TEXT_PRIMARY);
    lbl_rssi->setObjectName(QStringLiteral("lbl_rssi"));
    card->addWidget(lbl_rssi, 0, Qt::AlignHCenter);
    slider_rssi = new DistanceSlider(
        nullptr,
        [this](int value) {
            _update_rssi_label(value);
            _retune_protection();
        },
        Settings::THRESHOLD_DEFAULT);
    slider_rssi->setObjectName(QStringLiteral("slider_rssi"));
    slider_rssi->setAccessibleName(QStringLiteral("Próg czułości"));
    card->addWidget(slider_rssi, 0, Qt::AlignHCenter);
    card->addSpacing(4);
    btn_calibrate = make_button(QStringLiteral("⚙  Kalibruj dystans (~5 m)"), ui_font(11, true),
                                button_style(WARNING, WARNING_HOVER, CALIBRATE_TEXT, 8));
    btn_calibrate->setObjectName(QStringLiteral("btn_calibrate"));
    btn_calibrate->setFixedSize(220, 30);
    connect(btn_calibrate, &QPushButton::clicked, this, [this] { _on_calibrate_click(); });
    card->addWidget(btn_calibrate, 0, Qt::AlignHCenter);
    card->addSpacing(2);
    lbl_calibrate_status = plain_label(QString(), ui_font(10, true), TEXT_SECONDARY);
    lbl_calibrate_status->setObjectName(QStringLiteral("lbl_calibrate_status"));
    lbl_calibrate_status->setAlignment(Qt::AlignCenter);
    // Keeps its line while empty, so a result does not shift the window.
    lbl_calibrate_status->setMinimumHeight(lbl_calibrate_status->fontMetrics().height());
    card->addWidget(lbl_calibrate_status, 0, Qt::AlignHCenter);
    card->addSpacing(6);
}

void ProximityGUI::_build_delay_card(QVBoxLayout* column)
{
    QLabel* delay_title = _section(column, QStringLiteral("⏱  Opóźnienie blokady"));
    _build_idle_wait_option(delay_title);
    QVBoxLayout* card = nullptr;
    _card(column, QStringLiteral("delay_card"), card);
    card->addSpacing(8);
    lbl_time = plain_label(QStringLiteral("Czas: %1 s").arg(DELAY_DEFAULT), ui_font(13, true), TEXT_PRIMARY);
    lbl_time->setObjectName(QStringLiteral("lbl_time"));
    card->addWidget(lbl_time, 0, Qt::AlignHCenter);
    card->addSpacing(2);
    slider_time = new QSlider(Qt::Horizontal);
    slider_time->setObjectName(QStringLiteral("slider_time"));
    slider_time->setRange(DELAY_MIN, DELAY_MAX);
    slider_time->setSingleStep(1);
    slider_time->setPageStep(1);
    slider_time->setValue(DELAY_DEFAULT);
    // Tall enough for the whole knob; Qt sizes a styled slider by its groove.
    slider_time->setFixedSize(310, DELAY_KNOB_SIZE);
    slider_time->setStyleSheet(delay_slider_style());
    slider_time->setCursor(Qt::PointingHandCursor);
    slider_time->setAccessibleName(QStringLiteral("Opóźnienie blokady"));
    // User actions only: setting the value from code leaves the label alone.
    connect(slider_time, &QSlider::actionTriggered, this, [this](int) {
        _update_time_label(slider_time->sliderPosition());
        _retune_protection();
    });
    card->addWidget(slider_time, 0, Qt::AlignHCenter);
    // Around the knob, which fills the slider's height: a pill one pixel clear of it.
    add_focus_ring(slider_time, 1, DELAY_KNOB_SIZE / 2 + 2);
    card->addSpacing(10);
}

void ProximityGUI::_build_idle_wait_option(QLabel* delay_title)
{
    // In the delay title's free right end: the window's height is fixed and
    // its column full, so a line of its own under the slider would squeeze
    // the cards above. Small, so that it fits beside the title.
    chk_idle_wait =
        make_option_box(QStringLiteral("Nie blokuj, gdy używam komputera"), QStringLiteral("chk_idle_wait"), 8);
    chk_idle_wait->setToolTip(IDLE_WAIT_EXPLANATION);
    // While protecting, the change takes effect at once and is saved, as the sliders' are.
    connect(chk_idle_wait, &QCheckBox::clicked, this, [this](bool) { _retune_protection(); });
    auto* title_row = new QHBoxLayout(delay_title);
    // The title keeps the size it asks for itself.
    title_row->setSizeConstraint(QLayout::SetNoConstraint);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->addStretch();
    title_row->addWidget(chk_idle_wait, 0, Qt::AlignVCenter);
}

void ProximityGUI::set_idle_wait_available(bool available, const QString& reason)
{
    chk_idle_wait->setEnabled(available);
    chk_idle_wait->setToolTip(available ? IDLE_WAIT_EXPLANATION : reason);
}

std::optional<int> ProximityGUI::_idle_seconds_chosen() const
{
    // Kept where no source can tell, so that a desktop without one does not
    // drop the choice from the file; there, nothing waits.
    return chk_idle_wait->isChecked() ? std::optional<int>(Settings::IDLE_SECONDS) : std::nullopt;
}

void ProximityGUI::waiting_for_idle(bool waiting)
{
    if (!is_active || waiting == _waiting_for_idle) {
        return;
    }
    _waiting_for_idle = waiting;
    if (waiting && !_held_until) {
        _set_live_status(IDLE_WAIT_TEXT, WARNING);
    }
}

void ProximityGUI::_build_status_card(QVBoxLayout* column)
{
    QVBoxLayout* card = nullptr;
    card_status = _card(column, QStringLiteral("card_status"), card);
    card_status->setCursor(Qt::PointingHandCursor);
    card_status->setToolTip(QStringLiteral("Kliknij albo naciśnij Spację lub Enter, aby zobaczyć wykres sygnału"));
    card_status->setAccessibleName(QStringLiteral("Wykres sygnału"));
    // As the buttons: Tab reaches it and its border shows the focus, a click leaves the focus where it was.
    card_status->setFocusPolicy(Qt::TabFocus);
    card_status->setStyleSheet(focusable_card_style(card_status->objectName()));
    new ClickFilter(card_status, [this] { show_signal_chart(); });
    renew_accessible_interface(card_status);
    // The 12 px above and below belong to the label, for a second line.
    card->setContentsMargins(1 + StatusLabel::SIDE_PADDING, 1, 1 + StatusLabel::SIDE_PADDING, 1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(RESUME_GAP);
    lbl_lock_failed = plain_label(QString(), ui_font(10, true), DANGER);
    lbl_lock_failed->setObjectName(QStringLiteral("lbl_lock_failed"));
    lbl_live_rssi = new StatusLabel(QStringLiteral("●  Oczekuje na start"), ui_font(14, true), TEXT_SECONDARY, 12, CARD_BG,
                                    lbl_lock_failed);

    lbl_live_rssi->setObjectName(QStringLiteral("lbl_live_rssi"));
    // A fixed name: a label whose name follows its text tells assistive
    // technology of every new text, several times a second here.
    lbl_live_rssi->setAccessibleName(QStringLiteral("Stan ochrony"));
    renew_accessible_interface(lbl_live_rssi);
    row->addWidget(lbl_live_rssi, 1);
    btn_resume = make_button(QStringLiteral("Wznów"), ui_font(10, true), button_style(ACCENT, ACCENT_HOVER, TEXT_PRIMARY, 6));
    btn_resume->setObjectName(QStringLiteral("btn_resume"));
    btn_resume->setToolTip(QStringLiteral("Wznów ochronę teraz, z tymi samymi ustawieniami"));
    btn_resume->setAccessibleName(QStringLiteral("Wznów ochronę"));
    btn_resume->setFixedSize(RESUME_WIDTH, RESUME_HEIGHT);
    btn_resume->hide();
    connect(btn_resume, &QPushButton::clicked, this, [this] { resume_from_pause(); });
    row->addWidget(btn_resume, 0, Qt::AlignVCenter);
    card->addLayout(row);
}

void ProximityGUI::_show_resume(bool shown)
{
    if (btn_resume->isHidden() != shown)
        return;
    // The status label holds the width it was given; it is given another.
    lbl_live_rssi->setMinimumWidth(0);
    lbl_live_rssi->setMaximumWidth(QWIDGETSIZE_MAX);
    btn_resume->setVisible(shown);
}

void ProximityGUI::_build_toggle(QVBoxLayout* column)
{
    column->addSpacing(10);
    btn_toggle = make_button(TOGGLE_START_TEXT, ui_font(16, true), QString());
    btn_toggle->setObjectName(QStringLiteral("btn_toggle"));
    btn_toggle->setFixedSize(390, 50);
    _set_toggle_look(false);
    connect(btn_toggle, &QPushButton::clicked, this, [this] { _toggle_protection(); });
    column->addWidget(btn_toggle, 0, Qt::AlignHCenter);
    column->addSpacing(5);
    // In the free space under the toggle, keeping its line while empty, so
    // the warning moves nothing.
    lbl_save_warning = plain_label(QString(), ui_font(10, true), WARNING);
    lbl_save_warning->setObjectName(QStringLiteral("lbl_save_warning"));
    lbl_save_warning->setAlignment(Qt::AlignCenter);
    lbl_save_warning->setMinimumHeight(lbl_save_warning->fontMetrics().height());
    column->addWidget(lbl_save_warning, 0, Qt::AlignHCenter);
}

void ProximityGUI::_build_login_start(QVBoxLayout* column)
{
    // In the free space under the toggle, so nothing above it moves.
    chk_login_start = make_option_box(QStringLiteral("Włączaj ochronę po zalogowaniu"),
                                      QStringLiteral("chk_login_start"), 10);
    // Clicks only: showing the registered state from code asks for nothing.
    connect(chk_login_start, &QCheckBox::clicked, this, [this](bool checked) { _on_login_start_click(checked); });
    column->addWidget(chk_login_start, 0, Qt::AlignHCenter);
    // One line, so a long failure can never push the elements above it; the
    // tooltip holds all of it.
    lbl_login_start_status = plain_label(QString(), ui_font(9), DANGER);
    lbl_login_start_status->setObjectName(QStringLiteral("lbl_login_start_status"));
    lbl_login_start_status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(lbl_login_start_status);
}

bool ProximityGUI::device_chosen() const
{
    return names_a_device(_chosen_name());
}

void ProximityGUI::set_login_start_checked(bool registered)
{
    chk_login_start->setChecked(registered);
}

void ProximityGUI::_on_login_start_click(bool checked)
{
    const auto error = login_start_callback ? login_start_callback(checked) : std::nullopt;
    if (!error) {
        lbl_login_start_status->clear();
        lbl_login_start_status->setToolTip(QString());
        return;
    }
    // The box shows what is registered, and that did not change.
    chk_login_start->setChecked(!checked);
    const QFontMetrics metrics(lbl_login_start_status->font());
    lbl_login_start_status->setText(metrics.elidedText(*error, Qt::ElideRight, main->contentsRect().width()));
    lbl_login_start_status->setToolTip(*error);
    _refresh_follow_address();
}

void ProximityGUI::_update_rssi_label(double value)
{
    lbl_rssi->setText(QStringLiteral("Próg: %1 dBm").arg(truncated(value)));
}

void ProximityGUI::_update_time_label(double value)
{
    lbl_time->setText(QStringLiteral("Czas: %1 s").arg(truncated(value)));
}

void ProximityGUI::_on_scan_click()
{
    _scan_failure.reset();
    _update_device_note();
    btn_scan->setEnabled(false);
    btn_scan->setText(QStringLiteral("⏳ Szukam…"));
    scan_callback();
}

void ProximityGUI::_set_choices(const QStringList& choices, const QString& text)
{
    device_combo->clear();
    // A name is drawn with its control and bidirectional characters escaped,
    // so that it keeps to one row and reads in the order it is held; the item
    // keeps the name itself, which the scan and the lock rule match exactly.
    for (const QString& name : choices) {
        device_combo->addItem(escape_for_display(name), name);
    }
    const int index = device_combo->findData(text);
    if (index >= 0) {
        device_combo->setCurrentIndex(index);
    }
    device_combo->setEditText(escape_for_display(text));
}

QString ProximityGUI::_chosen_name() const
{
    // The field shows a choice as drawn; typed text is taken as it is.
    const QString shown = device_combo->currentText();
    int index = device_combo->currentIndex();
    if (index < 0 || device_combo->itemText(index) != shown) {
        index = device_combo->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
    }
    return index >= 0 ? device_combo->itemData(index).toString() : shown;
}

void ProximityGUI::update_paired_devices(const QHash<QString, QString>& address_by_name)
{
    _paired_addresses.insert(address_by_name);
    _refresh_follow_address();
}

void ProximityGUI::_refresh_follow_address()
{
    const bool offered = _paired_addresses.contains(_chosen_name());
    chk_follow_address->setVisible(offered);
    follow_row->setVisible(offered);
    // The window's height is fixed and full: the box's line (its 24 px and 3
    // under it) comes from the device row's padding (10 of its 16 px) and the
    // empty line kept for a login-start failure at the bottom (17), which
    // shows again when there is one. Any more and the threshold card below
    // is squeezed until the calibrate button covers the slider's value.
    device_row_layout->setContentsMargins(10, offered ? 6 : 8, 10, offered ? 0 : 8);
    lbl_login_start_status->setVisible(!offered || !lbl_login_start_status->text().isEmpty());
}

QString ProximityGUI::followed_address() const
{
    if (!chk_follow_address->isChecked()) {
        return {};
    }
    return _paired_addresses.value(_chosen_name());
}

void ProximityGUI::update_devices_list(const QStringList& devices)
{
    const QString cur = _chosen_name();
    const bool keep = is_real_selection(cur);
    if (devices.isEmpty()) {
        _set_choices({PLACEHOLDER_NONE}, cur);
    } else {
        QStringList choices = devices;
        if (keep && !choices.contains(cur)) {
            choices.prepend(cur);
        }
        _set_choices(choices, keep ? cur : choices.first());
    }
    btn_scan->setEnabled(true);
    btn_scan->setText(SCAN_TEXT);
}

void ProximityGUI::_announce(const QString& text)
{
    delete status_announcement;
    // Hidden in the tray, the window would tell of it only when shown again,
    // late; its problems reach the user as desktop notifications then.
    if (lbl_live_rssi->isVisible()) {
        status_announcement = new StatusAnnouncement(lbl_live_rssi, text);
    }
}

void ProximityGUI::hideEvent(QHideEvent* event)
{
    // Gone before its window hides it: hidden, it would be read out again.
    delete status_announcement;
    QWidget::hideEvent(event);
}

void ProximityGUI::_set_live_status(const QString& text, const char* colour)
{
    lbl_live_rssi->setText(text);
    set_text_colour(lbl_live_rssi, colour);
}

void ProximityGUI::update_live_status(double smoothed, int current, bool is_locked)
{
    if (!is_active) {
        return;
    }
    if (is_locked) {
        _set_live_status(QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"), DANGER);
        _lock_problem.reset();
        // One message for each lock.
        _announce(QStringLiteral("Komputer zablokowany"));
        _show_lock_failure();
    } else {
        const QString live = QStringLiteral("🟢  EMA: %1 dBm  │  Live: %2 dBm").arg(format_one_decimal(smoothed)).arg(current);
        _live_values_text = live;
        // A hold reads as a pause would, a wait for idleness as what it waits
        // for; the chart still has the values.
        if (_held_until) {
            _live_text_held = live;
            _set_live_status(_hold_text(), WARNING);
        } else if (_waiting_for_idle) {
            _set_live_status(IDLE_WAIT_TEXT, WARNING);
        } else {
            _set_live_status(live, SUCCESS);
        }
        _scan_problem.reset();
        _waiting_for_adapter = false;
    }
    _publish_state();
}

void ProximityGUI::record_signal(double at, double smoothed, int current, double threshold)
{
    _signal_history.add_sample({at, smoothed, current, threshold});
    if (_signal_chart) {
        _signal_chart->history_changed();
    }
}

void ProximityGUI::record_lock(double at, bool dead_loop)
{
    _signal_history.add_lock({at, dead_loop});
    if (_signal_chart) {
        _signal_chart->history_changed();
    }
}

void ProximityGUI::show_signal_chart()
{
    if (!_signal_chart) {
        // Before the first report of the minute the chart shows the threshold
        // the next start would use.
        _signal_chart = std::make_unique<SignalChart>(
            _signal_history, [this] { return double(slider_rssi->get()); }, signal_chart_clock);
        if (_icon_img) {
            _signal_chart->setWindowIcon(*_icon_img);
        }
    }
    _signal_chart->showNormal();
    _signal_chart->raise();
    _signal_chart->activateWindow();
}

void ProximityGUI::_set_active(bool active)
{
    // A hold and a wait belong to the run they were given to.
    _drop_hold();
    _waiting_for_idle = false;
    is_active = active;
    _set_toggle_look(active);
    // A warning about other devices belongs to the run that heard them.
    _show_shared_name(0);
}

void ProximityGUI::_set_toggle_look(bool active)
{
    btn_toggle->setText(active ? TOGGLE_STOP_TEXT : TOGGLE_START_TEXT);
    btn_toggle->setStyleSheet(active ? button_style(DANGER, DANGER_HOVER, TEXT_PRIMARY, 12)
                                     : button_style(SUCCESS, SUCCESS_HOVER, TEXT_PRIMARY, 12));
}

void ProximityGUI::_toggle_protection()
{
    if (!is_active) {
        const QString target = _chosen_name();
        if (!names_a_device(target)) {
            _set_live_status(QStringLiteral("⚠  Wybierz urządzenie!"), WARNING);
            return;
        }
        _drop_pause();
        _clear_problems();
        _protected = {target, slider_rssi->get(), double(slider_time->value()), followed_address(),
                      _idle_seconds_chosen()};
        _set_active(true);
        _take_focus_from_the_device_field();
        // This start saves again; a failure comes back as a new warning.
        lbl_save_warning->clear();
        start_callback(_protected);
        _set_live_status(STARTING_TEXT, TEXT_PRIMARY);
        _announce(PROTECTION_ON_TEXT);
        _publish_state();
        return;
    }
    _clear_problems();
    _set_active(false);
    _set_live_status(STOPPED_TEXT, TEXT_SECONDARY);
    _announce(PROTECTION_OFF_TEXT);
    stop_callback();
    _publish_state();
}

void ProximityGUI::pause_protection(std::chrono::milliseconds length)
{
    if (!is_active || !pause_callback || !resume_callback) {
        return;
    }
    _clear_problems();
    _set_active(false);
    // Read once, so the time shown is the wall clock's whatever it does later.
    _paused_until = wall_clock().addMSecs(length.count());
    const QString until = _paused_until->toString(QStringLiteral("HH:mm"));
    _set_live_status(QStringLiteral("⏸  Wstrzymano do %1").arg(until), WARNING);
    _announce(QStringLiteral("Ochrona wstrzymana do %1").arg(until));
    // The pause goes on with the protected device.
    _update_device_note();
    pause_callback();
    pause_timer->start(length);
    _show_resume(true);
    _publish_state();
}

void ProximityGUI::_on_pause_over()
{
    if (!is_paused()) {
        return;
    }
    _drop_pause();
    _set_active(true);
    _take_focus_from_the_device_field();
    _set_live_status(STARTING_TEXT, TEXT_PRIMARY);
    _announce(PROTECTION_ON_TEXT);
    resume_callback();
    _publish_state();
}

void ProximityGUI::resume_from_pause()
{
    if (_held_until) {
        _end_hold();
        return;
    }
    _on_pause_over();
}

QString ProximityGUI::_hold_text() const
{
    return QStringLiteral("⏸  Jestem tu — blokada wstrzymana do %1").arg(_held_until->toString(QStringLiteral("HH:mm")));
}

void ProximityGUI::hold_weak_locks(std::chrono::milliseconds length)
{
    if (!is_active || !hold_callback || !release_callback) {
        return;
    }
    _held_until = wall_clock().addMSecs(length.count());
    // The hold ends the weak period, and with it any wait for idleness.
    _live_text_held = std::exchange(_waiting_for_idle, false) ? _live_values_text : lbl_live_rssi->text();
    _set_live_status(_hold_text(), WARNING);
    hold_callback(length);
    hold_timer->start(length);
    _show_resume(true);
    _publish_state();
}

void ProximityGUI::_end_hold()
{
    if (!_held_until) {
        return;
    }
    _drop_hold();
    release_callback();
    const QString live = std::exchange(_live_text_held, QString());
    _set_live_status(live, live.startsWith(QStringLiteral("🟢")) ? SUCCESS : TEXT_PRIMARY);
    _publish_state();
}

void ProximityGUI::_drop_hold()
{
    if (!_held_until) {
        return;
    }
    hold_timer->stop();
    _held_until.reset();
    _show_resume(false);
}

void ProximityGUI::end_pause()
{
    if (!is_paused()) {
        return;
    }
    _drop_pause();
    _update_device_note();
    _set_live_status(STOPPED_TEXT, TEXT_SECONDARY);
    _announce(PROTECTION_OFF_TEXT);
    stop_callback();
    _publish_state();
}

void ProximityGUI::_drop_pause()
{
    pause_timer->stop();
    _paused_until.reset();
    _show_resume(false);
}

void ProximityGUI::_clear_problems()
{
    _waiting_for_adapter = false;
    _scan_problem.reset();
    _lock_problem.reset();
    _start_problem.reset();
    _show_lock_failure();
}

void ProximityGUI::_show_lock_failure()
{
    // Beside the live values, which go on: a user who comes back must not
    // read them as a lock that happened.
    static_cast<StatusLabel*>(lbl_live_rssi)
        ->set_note(_lock_problem ? QStringLiteral("⚠  %1 (%2)").arg(*_lock_problem, _lock_failed_at.toString(u"HH:mm"))
                                 : QString());
}

void ProximityGUI::_begin_problem(std::optional<QString>& slot, Problem problem, const QString& text)
{
    const bool began = !slot;
    slot = text;
    if (began) {
        // Its repeats within the episode are the same problem: heard once.
        _announce(spoken_text(text));
        if (on_problem_began) {
            on_problem_began(problem, text);
        }
    }
    _publish_state();
}

ProtectionState ProximityGUI::protection_state() const
{
    using Look = ProtectionState::Look;
    // A lock that did not happen weighs most; a broken scan next.
    for (const auto* problem : {&_lock_problem, &_scan_problem, &_start_problem}) {
        if (*problem) {
            return {Look::problem, **problem};
        }
    }
    if (is_active && _waiting_for_adapter) {
        // Nothing is guarded until the adapter comes.
        return {Look::problem, WAITING_FOR_ADAPTER_TEXT};
    }
    if (is_active && _held_until) {
        return {Look::paused, _hold_text()};
    }
    if (is_active && _shared_name_devices > 0) {
        // Another device with the name may keep the average up: no lock would come.
        return {Look::problem, shared_name_warning(_shared_name_devices)};
    }
    if (is_active) {
        return {Look::protecting, QStringLiteral("Ochrona aktywna")};
    }
    if (_paused_until) {
        return {Look::paused, lbl_live_rssi->text()};
    }
    return {Look::inactive, QStringLiteral("Ochrona wyłączona")};
}

void ProximityGUI::_publish_state()
{
    const ProtectionState state = protection_state();
    if (state == _published_state) {
        return;
    }
    _published_state = state;
    if (on_state_changed) {
        on_state_changed(state);
    }
}

void ProximityGUI::protection_failed(const QString& error)
{
    _waiting_for_adapter = false;
    _set_active(false);
    _scan_problem.reset();
    _lock_problem.reset();
    _show_lock_failure();
    const QString text = QStringLiteral("Bluetooth: %1").arg(error);
    _set_live_status(QStringLiteral("⚠  ") + text, DANGER);
    _begin_problem(_start_problem, Problem::start_failed, text);
}

void ProximityGUI::scan_lost(const QString& error)
{
    if (!is_active) {
        return;
    }
    const QString text = QStringLiteral("Bluetooth: %1").arg(error);
    _set_live_status(QStringLiteral("⚠  ") + text, DANGER);
    _begin_problem(_scan_problem, Problem::scan_lost, text);
}

void ProximityGUI::waiting_for_adapter()
{
    if (!is_active) {
        return;
    }
    _waiting_for_adapter = true;
    _set_live_status(WAITING_FOR_ADAPTER_TEXT, WARNING);
    _publish_state();
}

void ProximityGUI::adapter_found()
{
    if (!is_active || !_waiting_for_adapter) {
        return;
    }
    _waiting_for_adapter = false;
    _set_live_status(STARTING_TEXT, TEXT_PRIMARY);
    _publish_state();
}

void ProximityGUI::lock_failed()
{
    if (!is_active) {
        return;
    }
    // The time of the last failure, by the wall clock the user reads.
    _lock_failed_at = wall_clock().time();
    _begin_problem(_lock_problem, Problem::lock_failed, LOCK_FAILED_TEXT);
    _show_lock_failure();
}

void ProximityGUI::device_scan_failed(const QString& error)
{
    _scan_failure = error;
    _update_device_note();
}

void ProximityGUI::_update_device_note()
{
    const QString shown_before = lbl_device_note->toolTip();
    QString note;
    const char* colour = WARNING;
    // A warning about the followed name, beside the title too, outweighs both.
    if (_shared_name_devices == 0) {
        // The device protection follows, by name or by radio, changes at a start only.
        if ((is_active || is_paused())
            && (_chosen_name() != _protected.target || followed_address() != _protected.address)) {
            note = NAME_CHANGE_NOTE;
        } else if (_scan_failure) {
            note = QStringLiteral("⚠  Bluetooth: ") + *_scan_failure;
            colour = DANGER;
        }
    }
    if (note.isEmpty()) {
        lbl_device_note->clear();
        lbl_device_note->setToolTip(QString());
        lbl_device_note->hide();
        return;
    }
    auto* title = qobject_cast<QLabel*>(lbl_device_note->parentWidget());
    const int room = title->contentsRect().width() - QFontMetrics(title->font()).horizontalAdvance(title->text())
                     - SHARED_NAME_GAP;
    set_text_colour(lbl_device_note, colour);
    lbl_device_note->setText(lbl_device_note->fontMetrics().elidedText(note, Qt::ElideRight, std::max(room, 0)));
    lbl_device_note->setToolTip(note);
    lbl_device_note->show();
    // Heard once as it appears, as a sighted user sees it come beside the title.
    if (note != shown_before) {
        QString spoken = spoken_text(note);
        spoken[0] = spoken[0].toUpper();
        _announce(spoken);
    }
}

void ProximityGUI::_retune_protection()
{
    if (!is_active && !is_paused()) {
        return;
    }
    // Read in the middle of a delay slider's action, before its value follows.
    Settings now = _protected;
    now.threshold = slider_rssi->get();
    now.timeout = double(slider_time->sliderPosition());
    now.idle_seconds = _idle_seconds_chosen();
    if (now == _protected || !settings_callback) {
        return;
    }
    _protected = now;
    settings_callback(now);
}

void ProximityGUI::_take_focus_from_the_device_field()
{
    // Its caret would blink on, waking the program twice a second, for a
    // field nobody edits while protecting. A keyboard user who started
    // protection is on the toggle already.
    QWidget* focused = focusWidget();
    if (focused && (focused == device_combo || device_combo->isAncestorOf(focused))) {
        btn_toggle->setFocus(Qt::OtherFocusReason);
    }
}

void ProximityGUI::settings_not_saved()
{
    lbl_save_warning->setText(QStringLiteral("⚠  Nie udało się zapisać ustawień"));
}

QString ProximityGUI::shared_name_warning(int devices)
{
    return polish_plural(devices, QStringLiteral("⚠  %1 urządzenie o tej nazwie"),
                         QStringLiteral("⚠  %1 urządzenia o tej nazwie"), QStringLiteral("⚠  %1 urządzeń o tej nazwie"))
        .arg(devices);
}

void ProximityGUI::shared_name_heard(int devices)
{
    // Late news from a run that was stopped changes nothing.
    if (!is_active) {
        return;
    }
    _show_shared_name(devices);
    _publish_state();
}

void ProximityGUI::_show_shared_name(int devices)
{
    const int shown_before = _shared_name_devices;
    _shared_name_devices = devices >= 2 ? devices : 0;
    // One note at a time beside the title.
    _update_device_note();
    if (_shared_name_devices == 0) {
        lbl_shared_name->clear();
        lbl_shared_name->hide();
        set_text_colour(chk_follow_address, TEXT_SECONDARY);
        return;
    }
    // Cut short rather than run into the title when a font is wider.
    auto* title = qobject_cast<QLabel*>(lbl_shared_name->parentWidget());
    const int room = title->contentsRect().width() - QFontMetrics(title->font()).horizontalAdvance(title->text())
                     - SHARED_NAME_GAP;
    const QString warning = shared_name_warning(_shared_name_devices);
    lbl_shared_name->setText(lbl_shared_name->fontMetrics().elidedText(warning, Qt::ElideRight, std::max(room, 0)));
    QString explanation = SHARED_NAME_EXPLANATION;
    // A paired device has a way out: the box under the field, shown for it.
    if (chk_follow_address->isVisibleTo(this)) {
        explanation += QStringLiteral("\n") + SHARED_NAME_PAIRED_HINT;
        set_text_colour(chk_follow_address, WARNING);
    }
    lbl_shared_name->setToolTip(warning + QStringLiteral("\n") + explanation);
    lbl_shared_name->show();
    if (_shared_name_devices != shown_before) {
        _announce(spoken_text(warning));
    }
}

void ProximityGUI::apply_settings(const Settings& settings)
{
    if (!settings.target.isEmpty()) {
        // Saved only when the box was ticked; the reader has checked the address.
        if (!settings.address.isEmpty()) {
            _paired_addresses.insert(settings.target, settings.address);
            chk_follow_address->setChecked(true);
        }
        _set_choices({settings.target}, settings.target);
        _refresh_follow_address();
    }
    slider_rssi->set(settings.threshold);
    _update_rssi_label(slider_rssi->get());
    slider_time->setValue(static_cast<int>(std::lround(clamp_timeout(settings.timeout))));
    // The label shows the delay the next start will use.
    _update_time_label(slider_time->value());
    chk_idle_wait->setChecked(settings.idle_seconds.has_value());
}

void ProximityGUI::_set_calibration_buttons_enabled(bool enabled)
{
    btn_calibrate->setEnabled(enabled);
    btn_scan->setEnabled(enabled);
    btn_toggle->setEnabled(enabled);
    // Out of the handler that ends the walk, which may still be showing its result.
    if (enabled && _after_calibration) {
        QTimer::singleShot(0, this, std::exchange(_after_calibration, {}));
    }
}

bool ProximityGUI::calibrating() const
{
    return !btn_calibrate->isEnabled();
}

void ProximityGUI::after_calibration(std::function<void()> start)
{
    _after_calibration = std::move(start);
}

void ProximityGUI::_on_calibrate_click()
{
    const QString target = _chosen_name();
    if (!names_a_device(target)) {
        lbl_calibrate_status->setText(QStringLiteral("Wybierz urządzenie!"));
        set_text_colour(lbl_calibrate_status, DANGER);
        return;
    }
    _set_calibration_buttons_enabled(false);
    lbl_calibrate_status->clear();
    auto* window = new CalibrationWindow(this, target, calibration_intervals);
    window->on_give_up = [this] { _on_calibration_given_up(); };
    window->on_leave = [this] { _on_calibration_left(); };
    _calib_window = window;
    if (calibrate_callback) {
        calibrate_callback(target);
    }
}

void ProximityGUI::_on_calibration_given_up()
{
    _set_calibration_buttons_enabled(true);
    lbl_calibrate_status->setText(QStringLiteral("Brak odpowiedzi skanera"));
    set_text_colour(lbl_calibrate_status, DANGER);
    // The window shows its own failure now; a late result only updates this one.
    _calib_window = nullptr;
}

void ProximityGUI::_on_calibration_left()
{
    _calibration_left = true;
    lbl_calibrate_status->setText(QStringLiteral("Kalibracja przerwana"));
    set_text_colour(lbl_calibrate_status, DANGER);
    _calib_window = nullptr;
    // The buttons wait for the run's answer, so no second walk overlaps it.
    if (abort_calibration_callback) {
        abort_calibration_callback();
    }
}

void ProximityGUI::finish_calibration(bool success, std::optional<double> new_threshold, const QString& message)
{
    _set_calibration_buttons_enabled(true);
    // Whatever the walk measured before it ended, the user left it.
    if (std::exchange(_calibration_left, false)) {
        return;
    }
    if (success && new_threshold && !std::isnan(*new_threshold)) {
        slider_rssi->set(*new_threshold);
        const int clamped = slider_rssi->get();
        _update_rssi_label(clamped);
        _retune_protection();
        lbl_calibrate_status->setText(QStringLiteral("✓  Próg: %1 dBm").arg(clamped));
        set_text_colour(lbl_calibrate_status, SUCCESS);
        if (_calib_window) {
            _calib_window->show_success(clamped);
        }
        return;
    }
    lbl_calibrate_status->setText(message.isEmpty() ? QStringLiteral("Błąd kalibracji!") : message);
    set_text_colour(lbl_calibrate_status, DANGER);
    if (_calib_window) {
        _calib_window->show_failure(message);
    }
}

void ProximityGUI::on_closing()
{
    if (on_hide_callback) {
        on_hide_callback();
        return;
    }
    force_close();
}

ProximityGUI::~ProximityGUI()
{
    // The exit's quit closes every window left while this one is destroyed:
    // a calibration window closed then must not call back into it.
    for (CalibrationWindow* calibration : findChildren<CalibrationWindow*>()) {
        calibration->on_leave = nullptr;
        calibration->on_give_up = nullptr;
    }
}

void ProximityGUI::force_close()
{
    if (_force_closing) {
        return;
    }
    _force_closing = true;
    hide();
    if (_signal_chart) {
        _signal_chart->hide();
    }
    deleteLater();
}

void ProximityGUI::closeEvent(QCloseEvent* event)
{
    // The window goes only through force_close; a close request asks on_closing.
    event->ignore();
    if (!_force_closing) {
        on_closing();
    }
}

} // namespace korvane::gui
