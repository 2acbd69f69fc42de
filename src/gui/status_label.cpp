/*
 * Paints a status text over an opaque card-coloured background, with an optional note below it.
 * Painting tries draw_one_line first, which handles text led by an emoji from kept layouts, and
 * otherwise falls back to elided or wrapped text drawn by QPainter. The note is a child label:
 * set_note and resizeEvent both place it through _place_note, using the same rectangle that
 * paintEvent draws the status in.
 */
#include "gui/status_label.h"

#include "gui/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace korvane::gui {

StatusLabel::StatusLabel(const QString& content, const QFont& font, const char* colour, int padding,
                         const char* card_colour, QLabel* note)
    : QLabel(content), _background(card_colour), _note(note)
{
    setTextFormat(Qt::PlainText);
    setFont(font);
    set_text_colour(this, colour);
    // Must follow setFont, because the height comes from that font: a 20 px font with a padding of
    // 12 gives 44. sizeHint reads this fixed height back through maximumHeight().
    setFixedHeight(fontMetrics().height() + 2 * padding);
    // As wide as the card, whatever the text asks for.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Qt no longer clears what lies under the label, so paintEvent has to fill the exposed area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The label takes ownership of the note here. The pointer is used unchecked from now on, so it
    // must not be null.
    _note->setParent(this);
    _note->setAlignment(Qt::AlignCenter);
    _note->hide();
}

void StatusLabel::set_note(const QString& note)
{
    // isHidden() is the note's own flag. isVisible() would also be false while the window is not
    // shown, and the comparison would then fail for an unchanged note.
    if (note == _note->text() && _note->isHidden() == note.isEmpty())
        return;
    _note->setText(note);
    // Shown before it is placed, since _place_note skips a hidden note.
    _note->setVisible(!note.isEmpty());
    _place_note();
    update();
}

void StatusLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _place_note();
    // The window, and so the card, keeps its size. Held to the width it
    // was given, the label makes no change of its text ask the whole
    // window to be laid out again (Qt skips that for a fixed size).
    if (minimumWidth() != width() || maximumWidth() != width())
        setFixedWidth(width());
}

void StatusLabel::paintEvent(QPaintEvent* event)
{
    const QRect box = contentsRect();
    const QFontMetrics metrics(font());
    QPainter painter(this);
    painter.fillRect(event->rect(), _background);
    painter.setPen(palette().color(QPalette::WindowText));
    if (!_note->isHidden()) {
        const QRect line = status_line_with_note();
        if (!draw_one_line(painter, line))
            painter.drawText(line, Qt::AlignCenter, metrics.elidedText(text(), Qt::ElideRight, line.width()));
        return;
    }
    // The band is one font height tall and centred in the label. Nothing has been drawn when this
    // returns false, so the general path starts on a clean fill.
    if (draw_one_line(painter, QRect(box.left(), box.top() + (box.height() - metrics.height()) / 2, box.width(),
                                      metrics.height())))
        return;
    const QStringList lines = fitted_lines(metrics, box.width());
    const int count = static_cast<int>(lines.size());
    // Lines move closer together when the label is too low for normal spacing. With a height of
    // 44, a spacing of 24 and two lines the pitch is 22; a 20 px font then starts at (44 - 22 -
    // 20) / 2 = 1.
    const int pitch = std::min(metrics.lineSpacing(), box.height() / count);
    int top = box.top() + (box.height() - pitch * (count - 1) - metrics.height()) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRect(box.left(), top, box.width(), metrics.height()), Qt::AlignCenter, line);
        top += pitch;
    }
}

QRect StatusLabel::status_line_with_note() const
{
    const QRect box = contentsRect();
    const int status_height = fontMetrics().height();
    const int top = box.top() + (box.height() - status_height - _note->sizeHint().height()) / 2;
    return {box.left(), top, box.width(), status_height};
}

void StatusLabel::_place_note()
{
    if (_note->isHidden())
        return;
    const QRect status = status_line_with_note();
    // QRect::bottom() is the last row inside the rectangle, hence the + 1: a status at top 5 with
    // height 20 ends at row 24, and the note starts at 25.
    _note->setGeometry(status.left(), status.bottom() + 1, status.width(), _note->sizeHint().height());
}

bool StatusLabel::draw_one_line(QPainter& painter, const QRect& rect)
{
    const QString content = text();
    const qsizetype cut = emoji_prefix_length(content);
    if (cut == 0)
        return false;
    if (!_emoji || _emoji->text() != content.first(cut) || _emoji->font() != font())
        _emoji = laid_out(content.first(cut));
    const QTextLine emoji = _emoji->lineAt(0);
    // The line points into a layout owned by _rests, so it must be drawn before another call of
    // rest_laid_out can evict that layout.
    const QTextLine rest = rest_laid_out(content.sliced(cut)).lineAt(0);
    const qreal advance = emoji.horizontalAdvance() + rest.horizontalAdvance();
    // Right at the edge the wrapping decides: that is left to the general path.
    if (advance >= rect.width())
        return false;
    // The two fonts differ in ascent, so both parts share the larger one as their baseline. With
    // ascents of 18 and 16 the text's top lies 2 px below the emoji's.
    const qreal ascent = std::max(emoji.ascent(), rest.ascent());
    const qreal height = std::ceil(ascent + std::max(emoji.descent(), rest.descent()));
    const qreal left = rect.x() + (rect.width() - advance) / 2;
    const qreal baseline = rect.y() + (rect.height() - height) / 2 + ascent;
    emoji.draw(&painter, QPointF(left, baseline - emoji.ascent()));
    rest.draw(&painter, QPointF(left + emoji.horizontalAdvance(), baseline - rest.ascent()));
    return true;
}

// The space is not counted, so it stays at the start of the rest and keeps its width. U+26A0
// U+FE0F and a space give 2, as does a surrogate pair and a space; a letter gives 0, and so does a
// symbol with no space after it.
qsizetype StatusLabel::emoji_prefix_length(const QString& content)
{
    if (content.isEmpty())
        return 0;
    const QChar lead = content.at(0);
    const bool pair = lead.isHighSurrogate() && content.size() > 1 && content.at(1).isLowSurrogate();
    if (QChar::category(pair ? QChar::surrogateToUcs4(lead, content.at(1)) : lead.unicode()) != QChar::Symbol_Other)
        return 0;
    qsizetype cut = pair ? 2 : 1;
    if (cut < content.size() && content.at(cut) == QChar(0xFE0F))
        ++cut;
    return cut < content.size() && content.at(cut) == u' ' ? cut : 0;
}

const QTextLayout& StatusLabel::rest_laid_out(const QString& part)
{
    const auto kept = std::find_if(_rests.begin(), _rests.end(), [&](const auto& layout) {
        return layout->text() == part && layout->font() == font();
    });
    if (kept != _rests.end()) {
        // Moves the hit to the front and keeps the order of the others: A B C becomes C A B. The
        // last entry is therefore the one unused longest, which is what pop_back drops.
        std::rotate(_rests.begin(), kept, kept + 1);
    } else {
        if (_rests.size() == KEPT_LAYOUTS)
            _rests.pop_back();
        _rests.insert(_rests.begin(), laid_out(part));
    }
    return *_rests.front();
}

std::unique_ptr<QTextLayout> StatusLabel::laid_out(const QString& part) const
{
    auto layout = std::make_unique<QTextLayout>(part, font());
    layout->beginLayout();
    // A width no widget reaches keeps the part from wrapping, so callers can take lineAt(0).
    layout->createLine().setLineWidth(QWIDGETSIZE_MAX);
    layout->endLayout();
    return layout;
}

QStringList StatusLabel::fitted_lines(const QFontMetrics& metrics, int width) const
{
    QStringList lines = wrapped_lines(text(), font(), width, MOST_LINES, [&](const QString& rest) {
        return metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
    });
    // paintEvent divides by the number of lines, so the list must never be empty.
    if (lines.isEmpty())
        lines << QString();
    return lines;
}

} // namespace korvane::gui
