#include "gui/calibration_window.h"

#include "gui/theme.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace korvane::gui {

namespace {

constexpr int PROGRESS_STEPS = 100;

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
        .arg(background, border);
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
    lbl_icon = add_label(column, QStringLiteral("📡"), emoji_font(48), TEXT_PRIMARY, 5);
    lbl_title = add_label(column, QStringLiteral("Kalibracja w toku…"), ui_font(18, true), TEXT_PRIMARY, 5);
    lbl_instruction = add_label(column,
                                QStringLiteral("Odejdź z urządzeniem\n\"%1\"\nna odległość ~2 metrów").arg(target_name),
                                ui_font(12), TEXT_SECONDARY, 10);
    lbl_countdown = add_label(column, QString::number(COUNTDOWN_SECONDS), ui_font(52, true), ACCENT, 5);
    progress = new QProgressBar;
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
        QTimer::singleShot(_intervals.tick_ms, this, &CalibrationWindow::_tick);
        return;
    }
    lbl_countdown->setText(QStringLiteral("0"));
    progress->setValue(0);
    lbl_title->setText(QStringLiteral("Analizuję sygnał…"));
    lbl_instruction->setText(QStringLiteral("Proszę czekać"));
    // A result that never comes must not leave the window up for good.
    QTimer::singleShot(_intervals.give_up_ms, this, &CalibrationWindow::_give_up);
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
    QTimer::singleShot(close_after_ms, this, &CalibrationWindow::_safe_close);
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
    // Only the window itself may close it; the user waits for the result.
    if (_closing) {
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace korvane::gui
