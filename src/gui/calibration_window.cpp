#include "gui/calibration_window.h"

#include "common/escaped_text.h"
#include "gui/theme.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace korvane::gui {

namespace {

constexpr int PROGRESS_STEPS = 100;
// The instruction keeps room for its three lines in every state, so nothing
// below it moves when it turns into a one-line result.
constexpr int INSTRUCTION_LINES = 3;

// A label that keeps its height for three lines and never draws past its
// width. A text of several lines shows each line shortened in the middle (a
// long device name keeps both ends); a one-line text, a result or an error,
// wraps at word boundaries into the three lines and is shortened at the end
// only if it needs more. text() stays the whole text.
class InstructionLabel : public QLabel {
public:
    InstructionLabel(const QString& content, const QFont& font, const char* colour)
    {
        setTextFormat(Qt::PlainText);
        setText(content);
        setFont(font);
        set_text_colour(this, colour);
        // Clear of the frame's rounded border.
        setContentsMargins(SIDE_MARGIN, 0, SIDE_MARGIN, 0);
    }

    QSize sizeHint() const override
    {
        int widest = 0;
        for (const QString& line : lines()) {
            widest = std::max(widest, fontMetrics().horizontalAdvance(line));
        }
        return {widest + SIDE_MARGIN * 2 + 1, height_for_lines()};
    }

    // As narrow as the window needs: the lines shorten or wrap to fit.
    QSize minimumSizeHint() const override { return {0, height_for_lines()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect area = contentsRect();
        const QStringList shown = shown_lines(area.width());
        const int line_height = fontMetrics().lineSpacing();
        int y = area.top() + (area.height() - int(shown.size()) * line_height) / 2;
        for (const QString& line : shown) {
            painter.drawText(QRect(area.left(), y, area.width(), line_height), Qt::AlignCenter | Qt::TextSingleLine,
                             line);
            y += line_height;
        }
    }

private:
    static constexpr int SIDE_MARGIN = 14;

    // The text's own lines, with the other line and paragraph breaks a device
    // name may carry read as spaces, as a single line draws them.
    QStringList lines() const
    {
        QString flat = text();
        for (QChar& c : flat) {
            if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator || c == u'\u0085' || c == u'\r'
                || c == u'\v' || c == u'\f') {
                c = u' ';
            }
        }
        return flat.split(u'\n');
    }

    QStringList shown_lines(int width) const
    {
        const QStringList source = lines();
        if (source.size() > 1) {
            QStringList shown;
            for (const QString& line : source) {
                shown << fontMetrics().elidedText(line, Qt::ElideMiddle, width, Qt::TextSingleLine);
            }
            return shown;
        }
        // The last line takes the rest.
        return wrapped_lines(source.front(), font(), width, INSTRUCTION_LINES, [&](const QString& rest) {
            return fontMetrics().elidedText(rest, Qt::ElideRight, width, Qt::TextSingleLine);
        });
    }

    int height_for_lines() const
    {
        return int(std::max<qsizetype>(lines().size(), INSTRUCTION_LINES)) * fontMetrics().lineSpacing();
    }
};

QLabel* add_label(QVBoxLayout* layout, const QString& content, const QFont& font, const char* colour,
                  int space_below)
{
    QLabel* label = plain_label(content, font, colour);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addSpacing(space_below);
    return label;
}

QString frame_style(const char* background, const char* border)
{
    return QStringLiteral("QFrame#main_frame { background-color: %1; border: 1px solid %2; border-radius: 14px; }")
        .arg(QLatin1String(background), QLatin1String(border));
}

} // namespace

CalibrationWindow::CalibrationWindow(QWidget* parent, const QString& target_name, CalibrationIntervals intervals)
    : QWidget(parent, Qt::Dialog), _intervals(intervals)
{
    setWindowTitle(QStringLiteral("Kalibracja dystansu"));
    setFixedSize(WIDTH, HEIGHT);
    setWindowModality(Qt::ApplicationModal);
    fill_background(this, BG_DARK);
    if (parent != nullptr) {
        move(parent->x() + parent->width() / 2 - WIDTH / 2, parent->y() + parent->height() / 2 - HEIGHT / 2);
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    main_frame = new QFrame;
    main_frame->setObjectName(QStringLiteral("main_frame"));
    main_frame->setStyleSheet(frame_style(CARD_BG, CARD_BORDER));
    outer->addWidget(main_frame);

    auto* column = new QVBoxLayout(main_frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addSpacing(20);
    // Sizes in pixels: in points the stack is taller than the fixed window.
    lbl_icon = add_label(column, QStringLiteral("📡"), emoji_pixel_font(48), TEXT_PRIMARY, 5);
    lbl_icon->setObjectName(QStringLiteral("lbl_icon"));
    lbl_title = add_label(column, QStringLiteral("Kalibracja w toku…"), ui_pixel_font(18, true), TEXT_PRIMARY, 5);
    lbl_title->setObjectName(QStringLiteral("lbl_title"));
    lbl_instruction = new InstructionLabel(
        QStringLiteral("Odejdź z urządzeniem\n\"%1\"\nna odległość ~2 metrów").arg(escape_for_display(target_name)), ui_pixel_font(12),
        TEXT_SECONDARY);
    lbl_instruction->setObjectName(QStringLiteral("lbl_instruction"));
    column->addWidget(lbl_instruction);
    column->addSpacing(10);
    lbl_countdown = add_label(column, QString::number(COUNTDOWN_SECONDS), ui_pixel_font(52, true), ACCENT, 5);
    lbl_countdown->setObjectName(QStringLiteral("lbl_countdown"));
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, PROGRESS_STEPS);
    progress->setValue(PROGRESS_STEPS);
    progress->setTextVisible(false);
    progress->setFixedSize(280, 8);
    progress->setStyleSheet(progress_style(ACCENT));
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addSpacing(15);
    column->addStretch();

    show();
    _tick();
}

void CalibrationWindow::_tick()
{
    if (_finished) {
        return;
    }
    if (_remaining > 0) {
        lbl_countdown->setText(QString::number(_remaining));
        progress->setValue(_remaining * PROGRESS_STEPS / COUNTDOWN_SECONDS);
        --_remaining;
        QTimer::singleShot(_intervals.tick_ms, Qt::PreciseTimer, this, &CalibrationWindow::_tick);
        return;
    }
    lbl_countdown->setText(QStringLiteral("0"));
    progress->setValue(0);
    lbl_title->setText(QStringLiteral("Analizuję sygnał…"));
    lbl_instruction->setText(QStringLiteral("Proszę czekać"));
    // A result that never comes must not leave the window up for good.
    QTimer::singleShot(_intervals.give_up_ms, Qt::PreciseTimer, this, &CalibrationWindow::_give_up);
}

void CalibrationWindow::_give_up()
{
    if (_finished) {
        return;
    }
    show_failure(QStringLiteral("Brak odpowiedzi skanera"));
    if (on_give_up) {
        on_give_up();
    }
}

void CalibrationWindow::show_success(int threshold_dbm)
{
    _show_result(CALIBRATION_SUCCESS_BG, SUCCESS, QStringLiteral("✅"), QStringLiteral("Kalibracja zakończona!"),
                 QStringLiteral("Nowy próg czułości: %1 dBm").arg(threshold_dbm), QStringLiteral("✓"),
                 PROGRESS_STEPS, _intervals.success_close_ms);
}

void CalibrationWindow::show_failure(const QString& message)
{
    _show_result(CALIBRATION_FAILURE_BG, DANGER, QStringLiteral("❌"), QStringLiteral("Kalibracja nieudana"),
                 message.isEmpty() ? QStringLiteral("Nie udało się zebrać próbek sygnału") : message,
                 QStringLiteral("✗"), 0, _intervals.failure_close_ms);
}

void CalibrationWindow::_show_result(const char* frame_bg, const char* accent, const QString& icon,
                                     const QString& title, const QString& instruction, const QString& mark,
                                     int progress_percent, int close_after_ms)
{
    _finished = true;
    main_frame->setStyleSheet(frame_style(frame_bg, accent));
    lbl_icon->setText(icon);
    lbl_title->setText(title);
    set_text_colour(lbl_title, accent);
    lbl_instruction->setText(instruction);
    set_text_colour(lbl_instruction, TEXT_PRIMARY);
    lbl_countdown->setText(mark);
    set_text_colour(lbl_countdown, accent);
    progress->setStyleSheet(progress_style(accent));
    progress->setValue(progress_percent);
    QTimer::singleShot(close_after_ms, Qt::PreciseTimer, this, &CalibrationWindow::_safe_close);
}

void CalibrationWindow::_safe_close()
{
    if (_closing) {
        return;
    }
    _closing = true;
    close();
    deleteLater();
}

void CalibrationWindow::closeEvent(QCloseEvent* event)
{
    if (!_finished) {
        // Left by the user: nothing more is counted or waited for.
        _finished = true;
        if (on_leave) {
            on_leave();
        }
    }
    event->accept();
    if (!_closing) {
        _closing = true;
        deleteLater();
    }
}

void CalibrationWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace korvane::gui
