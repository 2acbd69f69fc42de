/*
 * Holds the settings reader and the main window to their rules and returns each breach as a line
 * of text. read_and_check catches the log lines while load_config runs, then judges the settings,
 * the ignored keys and the log together. show_and_check takes settings that were read, applies
 * them to a window and compares the widgets with them and with each other. Neither stops at the
 * first breach, so one call can report several, and what to do about them is left to the caller.
 */
#include "config_check.h"

#include "ble_scanner/ble_scan.h"
#include "common/escaped_text.h"
#include "common/log.h"
#include "gui/distance_slider.h"
#include "gui/proximity_gui.h"
#include "support/gui_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include <cmath>

namespace korvane::testing {

namespace ui = korvane::test::ui;

namespace {

QStringList choices(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

// Long texts are cut in the message: a 10 MB name would drown the report.
QString shown(const QString& text)
{
    constexpr qsizetype limit = 80;
    // The size counts UTF-16 units: 80 are shown whole, while 81 give the first 80, an ellipsis
    // and the count.
    return text.size() <= limit ? u'"' + text + u'"'
                                : QStringLiteral("\"%1…\" (%2 characters)").arg(text.left(limit)).arg(text.size());
}

// Collects the faults that `holds` is false for.
struct Faults {
    QStringList list;
    // The caller builds the fault text even when the rule holds, so its arguments must be valid
    // then too; hence log.value(0) and value_or(0) below, which accept an empty list or optional.
    void expect(bool holds, const QString& fault)
    {
        if (!holds) {
            list << fault;
        }
    }
};

} // namespace

ReadCheck read_and_check(const QString& path)
{
    QStringList log;
    set_log_sink([&log](const QString& line) { log << line; });
    ReadCheck check{load_config(path), {}};
    // The sink refers to the local list, so it has to be replaced before this function returns.
    set_log_sink({});
    const Settings& settings = check.read.settings;
    Faults faults;

    // A file that cannot be used is told once, in the reader's own words.
    faults.expect(log.size() <= 1, QStringLiteral("%1 log lines for one file").arg(log.size()));
    faults.expect(log.isEmpty() || log.first().startsWith(QStringLiteral("Błąd czytania configu: ")),
                  QStringLiteral("log line %1").arg(log.value(0)));
    // A refusal takes both signs: the key reported as ignored and no address kept. A log line
    // without them must come with default settings and no ignored keys.
    const bool address_refused = check.read.ignored.contains(QStringLiteral("address")) && settings.address.isEmpty();
    faults.expect(log.isEmpty() || address_refused || (settings == Settings() && check.read.ignored.isEmpty()),
                  QStringLiteral("settings came with the error %1").arg(log.value(0)));
    faults.expect(!address_refused || log.size() == 1, QStringLiteral("an address refused without a log line"));

    faults.expect(settings.threshold >= Settings::THRESHOLD_MIN && settings.threshold <= Settings::THRESHOLD_MAX,
                  QStringLiteral("threshold %1 outside [-90, -40]").arg(settings.threshold));
    // NaN fails both comparisons, so it is reported as well. Seventeen digits tell any two doubles
    // apart, so a value just above 10 does not print as 10.
    faults.expect(settings.timeout >= Settings::TIMEOUT_MIN && settings.timeout <= Settings::TIMEOUT_MAX,
                  QStringLiteral("timeout %1 outside [1, 10]").arg(settings.timeout, 0, 'g', 17));
    faults.expect(!settings.idle_seconds || *settings.idle_seconds == Settings::IDLE_SECONDS,
                  QStringLiteral("idle wait of %1 s").arg(settings.idle_seconds.value_or(0)));
    // An empty address means none was given. Any other must survive the way to a radio and back to
    // text unchanged.
    if (!settings.address.isEmpty()) {
        const auto radio = radio_from_text(settings.address);
        faults.expect(radio && radio_text(*radio) == settings.address,
                      QStringLiteral("address %1 not in its written form").arg(shown(settings.address)));
    }
    // removeDuplicates returns how many entries it took out, and it edits the list that the caller
    // receives.
    faults.expect(check.read.ignored.removeDuplicates() == 0, QStringLiteral("a key reported ignored twice"));
    check.faults = faults.list;
    return check;
}

QStringList show_and_check(gui::ProximityGUI& window, const Settings& settings)
{
    // Both have to be read before apply_settings, as they are the expected values when the
    // settings name no target.
    const QString text_before = ui::device_combo(window)->currentText();
    const QStringList choices_before = choices(ui::device_combo(window));

    window.apply_settings(settings);
    Faults faults;

    const bool names_target = !settings.target.isEmpty();
    // A name is drawn with its control and bidirectional characters escaped.
    const QString drawn_target = escape_for_display(settings.target);
    // A named target must be the only choice left. The choice is compared at full length, and only
    // the edit's text is cut to its limit.
    const QStringList expected_choices = names_target ? QStringList{drawn_target} : choices_before;
    QString expected_text = names_target ? drawn_target : text_before;
    // The line edit keeps at most maxLength characters; no device name comes near that.
    expected_text.truncate(ui::device_combo(window)->lineEdit()->maxLength());
    const QString text = ui::device_combo(window)->currentText();
    // Both texts go in with one arg call, so a device named "%1 %2" is not filled in as a
    // placeholder.
    faults.expect(text == expected_text,
                  QStringLiteral("combo text %1, expected %2").arg(shown(text), shown(expected_text)));
    const QStringList items = choices(ui::device_combo(window));
    faults.expect(items == expected_choices, QStringLiteral("combo holds %1 choices, expected %2")
                                                 .arg(items.size())
                                                 .arg(expected_choices.size()));

    // The label and the drawn value are compared with the slider, not the settings. If -72 is
    // asked for and everything shows -70, that is one fault, not three.
    const int threshold = ui::slider_rssi(window)->get();
    faults.expect(threshold == settings.threshold,
                  QStringLiteral("threshold %1, expected %2").arg(threshold).arg(settings.threshold));
    const QString threshold_label = QStringLiteral("Próg: %1 dBm").arg(threshold);
    const QString threshold_shown = ui::lbl_rssi(window)->text();
    faults.expect(threshold_shown == threshold_label,
                  QStringLiteral("threshold label %1 beside slider %2").arg(shown(threshold_shown)).arg(threshold));
    const gui::CanvasItem* drawn_value = ui::slider_rssi(window)->item(QStringLiteral("value"));
    faults.expect(drawn_value != nullptr && drawn_value->text == QStringLiteral("%1 dBm").arg(threshold),
                  QStringLiteral("slider draws a value other than %1").arg(threshold));

    // For 2.5 both 2 and 3 pass; for 1.4999 only 1 does.
    const int delay = ui::slider_time(window)->value();
    // The nearest whole second; how a tie goes is the slider's business.
    faults.expect(std::abs(delay - settings.timeout) <= 0.5,
                  QStringLiteral("delay %1 for a timeout of %2").arg(delay).arg(settings.timeout, 0, 'g', 17));
    const QString delay_label = QStringLiteral("Czas: %1 s").arg(delay);
    faults.expect(ui::lbl_time(window)->text() == delay_label,
                  QStringLiteral("delay label %1 beside slider %2").arg(shown(ui::lbl_time(window)->text())).arg(delay));

    faults.expect(ui::chk_idle_wait(window)->isChecked() == settings.idle_seconds.has_value(),
                  QStringLiteral("idle option shown %1").arg(ui::chk_idle_wait(window)->isChecked()));
    // A window that was active before the call is reported too, so it must come in inactive.
    faults.expect(!window.is_active, QStringLiteral("settings started protection"));
    return faults.list;
}

} // namespace korvane::testing
