#pragma once

#include <QLabel>
#include <QTextLayout>

#include <cstddef>
#include <memory>
#include <vector>

class QPainter;

namespace korvane::gui {

// The main window's status line, drawn by itself.
//
// The status card keeps its height whatever it shows, so nothing below it
// moves: a text too wide for one line takes a second line in the card's
// padding, and one too long for two ends in "…". The label's text itself
// stays whole.
//
// The label is opaque, filled with the card's colour: the live value changes
// several times a second, and a see-through label would have the card's
// rounded border and background drawn again under it each time. It lies
// clear of the card's corners (the side padding is the card's), so the fill
// is exactly what the card draws there.
class StatusLabel : public QLabel {
public:
    static constexpr int MOST_LINES = 2;
    static constexpr int SIDE_PADDING = 10;

    StatusLabel(const QString& content, const QFont& font, const char* colour, int padding, const char* card_colour,
                QLabel* note);

    // A line under the status, in the room a second line of it would take,
    // so the card keeps its height; the status keeps to one line meanwhile.
    // Empty: none.
    void set_note(const QString& note);

    // The layout asks for these after every change of the text. Neither
    // depends on it (the width is ignored, the height fixed), and measuring
    // the text would decode its emoji's picture again.
    QSize sizeHint() const override { return {0, maximumHeight()}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The status line and the note under it, centred together in the label.
    QRect status_line_with_note() const;

    void _place_note();

    // Shaping a colour emoji decodes its picture, a PNG inside the font, and
    // the live status changes several times a second behind the same emoji.
    // So a text that fits on one line and starts with an emoji and a space is
    // drawn in two parts, the emoji laid out once: exactly where
    // QPainter::drawText puts the whole line (the emoji and what follows are
    // shaped apart there too, in fonts of their own). False for any other text.
    bool draw_one_line(QPainter& painter, const QRect& rect);

    // The length of a leading symbol (with its variation selector) that a
    // space follows, or 0.
    static qsizetype emoji_prefix_length(const QString& content);

    // A device that stays put sends back the same few values: the texts
    // behind the emoji used last stay laid out, the latest first.
    const QTextLayout& rest_laid_out(const QString& part);

    std::unique_ptr<QTextLayout> laid_out(const QString& part) const;

    QStringList fitted_lines(const QFontMetrics& metrics, int width) const;

    static constexpr std::size_t KEPT_LAYOUTS = 8;

    QColor _background;
    QLabel* _note;
    std::unique_ptr<QTextLayout> _emoji;
    std::vector<std::unique_ptr<QTextLayout>> _rests;
};

} // namespace korvane::gui
