#include "config_check.h"

#include "gui/distance_slider.h"
#include "gui/proximity_gui.h"
#include "common/escaped_text.h"
#include "common/log.h"
#include "main/settings.h"
#include "support/gui_widgets.h"

#include <QComboBox>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvane::testing {

namespace ui = korvane::test::ui;

namespace {

constexpr int THRESHOLD_MIN = -90;
constexpr int THRESHOLD_MAX = -40;
constexpr int DELAY_MIN = 1;
constexpr int DELAY_MAX = 10;

std::optional<double> finite_number(const QJsonObject& config, const char* key)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return std::nullopt;
    }
    return value.toDouble();
}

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
    return text.size() <= limit ? u'"' + text + u'"'
                                : QStringLiteral("\"%1…\" (%2 characters)").arg(text.left(limit)).arg(text.size());
}

} // namespace

QStringList apply_and_check(gui::ProximityGUI& window, const QString& path)
{
    const QString text_before = ui::device_combo(window)->currentText();
    const QStringList choices_before = choices(ui::device_combo(window));
    const int threshold_before = ui::slider_rssi(window)->get();
    const int delay_before = ui::slider_time(window)->value();

    QStringList log;
    set_log_sink([&log](const QString& line) { log << line; });
    const QJsonObject config = load_config(path);
    set_log_sink({});
    window.apply_settings(config);

    QStringList faults;
    auto expect = [&faults](bool holds, const QString& fault) {
        if (!holds) {
            faults << fault;
        }
    };

    // A file that cannot be used is told once, in the reader's own words.
    expect(log.size() <= 1, QStringLiteral("%1 log lines for one file").arg(log.size()));
    expect(log.isEmpty() || log.first().startsWith(QStringLiteral("Błąd czytania configu: ")),
           QStringLiteral("log line %1").arg(log.value(0)));
    expect(log.isEmpty() || config.isEmpty(), QStringLiteral("a record came with the error %1").arg(log.value(0)));

    const QJsonValue target = config.value(QLatin1String("target"));
    const bool names_target = target.isString() && !target.toString().isEmpty();
    // A name is drawn with its control and bidirectional characters escaped.
    const QString drawn_target = escape_for_display(target.toString());
    const QStringList expected_choices = names_target ? QStringList{drawn_target} : choices_before;
    QString expected_text = names_target ? drawn_target : text_before;
    // The line edit keeps at most maxLength characters; no device name comes near that.
    expected_text.truncate(ui::device_combo(window)->lineEdit()->maxLength());
    const QString text = ui::device_combo(window)->currentText();
    expect(text == expected_text, QStringLiteral("combo text %1, expected %2").arg(shown(text), shown(expected_text)));
    const QStringList items = choices(ui::device_combo(window));
    expect(items == expected_choices, QStringLiteral("combo holds %1 choices, expected %2")
                                          .arg(items.size())
                                          .arg(expected_choices.size()));

    const int threshold = ui::slider_rssi(window)->get();
    expect(threshold >= THRESHOLD_MIN && threshold <= THRESHOLD_MAX,
           QStringLiteral("threshold %1 outside [-90, -40]").arg(threshold));
    int expected_threshold = threshold_before;
    if (const auto value = finite_number(config, "threshold")) {
        expected_threshold = static_cast<int>(std::clamp(std::trunc(*value), double(THRESHOLD_MIN), double(THRESHOLD_MAX)));
    }
    expect(threshold == expected_threshold,
           QStringLiteral("threshold %1, expected %2").arg(threshold).arg(expected_threshold));
    const QString threshold_label = QStringLiteral("Próg: %1 dBm").arg(threshold);
    const QString threshold_shown = ui::lbl_rssi(window)->text();
    expect(threshold_shown == threshold_label,
           QStringLiteral("threshold label %1 beside slider %2").arg(shown(threshold_shown)).arg(threshold));
    const gui::CanvasItem* drawn_value = ui::slider_rssi(window)->item(QStringLiteral("value"));
    expect(drawn_value != nullptr && drawn_value->text == QStringLiteral("%1 dBm").arg(threshold),
           QStringLiteral("slider draws a value other than %1").arg(threshold));

    const int delay = ui::slider_time(window)->value();
    expect(delay >= DELAY_MIN && delay <= DELAY_MAX, QStringLiteral("delay %1 outside [1, 10]").arg(delay));
    if (const auto value = finite_number(config, "timeout")) {
        // The nearest whole second; how a tie goes is the slider's business.
        const double wanted = std::clamp(*value, double(DELAY_MIN), double(DELAY_MAX));
        expect(std::abs(delay - wanted) <= 0.5,
               QStringLiteral("delay %1 for a stored timeout of %2").arg(delay).arg(*value, 0, 'g', 17));
    } else {
        expect(delay == delay_before, QStringLiteral("delay %1 changed from %2 without a timeout").arg(delay).arg(delay_before));
    }
    const QString delay_label = QStringLiteral("Czas: %1 s").arg(delay);
    expect(ui::lbl_time(window)->text() == delay_label,
           QStringLiteral("delay label %1 beside slider %2").arg(shown(ui::lbl_time(window)->text())).arg(delay));

    expect(!window.is_active, QStringLiteral("settings started protection"));
    return faults;
}

} // namespace korvane::testing
