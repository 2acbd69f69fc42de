/*
 * Supplies the look the GUI shares: fonts, the dark palette, style sheet strings and a few widgets
 * that paint what Qt's own do not. apply_dark_theme installs the style and palette for the whole
 * application, while the other functions act on one widget or return a value for the caller to
 * apply. The font functions build on two family names that are looked up once and kept, and the
 * dimming of disabled emoji compares against the same emoji family. Font look-ups need the
 * application object to exist first.
 */
#include "gui/theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QItemDelegate>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QRawFont>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QTextLayout>
#include <QWidget>

namespace korvane::gui {

namespace {

// The order of the list is the order of preference. The fallback is returned without checking that
// it is installed.
QString first_installed(std::initializer_list<const char*> families, const QString& otherwise)
{
    for (const char* family : families) {
        if (QFontDatabase::hasFamily(QString::fromUtf8(family))) {
            return QString::fromUtf8(family);
        }
    }
    return otherwise;
}

// How much of a colour emoji shows in disabled text: enough to recognise it,
// no brighter than the dimmed letters beside it.
constexpr qreal DISABLED_EMOJI_OPACITY = 0.4;

// Fusion, except that disabled text dims its emoji too: colour glyphs ignore
// the pen that dims the letters.
class KorvaneStyle : public QProxyStyle {
public:
    KorvaneStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                      const QString& text, QPalette::ColorRole role) const override
    {
        // Enabled text goes straight to Qt. The helper returns false before it has painted
        // anything, so the fallback never draws over a half-finished line.
        if (enabled || !draw_with_dim_emoji(painter, rect, flags, palette, text, role)) {
            QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
        }
    }

private:
    // One line of text placed as QPainter::drawText places it, each glyph run
    // in the emoji font at reduced opacity. Returns false for what it does not
    // handle (several lines, mnemonics), which Qt then draws as usual.
    static bool draw_with_dim_emoji(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                                    const QString& text, QPalette::ColorRole role)
    {
        // Tests the text and not the flags, so an ampersand meant literally is left to Qt as well.
        if (text.contains(u'\n') || text.contains(u'&') || text.contains(QChar::LineSeparator)) {
            return false;
        }
        // Passing the device makes the layout use the metrics of what is painted on, which may
        // differ from the screen's.
        QTextLayout layout(text, painter->font(), painter->device());
        QTextOption text_option;
        text_option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(text_option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            layout.endLayout();
            return false;
        }
        // Asks for as many columns as there are characters, so the whole text lands on this one
        // line whatever the width of the rectangle.
        line.setNumColumns(int(text.size()));
        layout.endLayout();

        const qreal width = line.naturalTextWidth();
        const qreal height = line.height();
        qreal x = rect.x();
        // With neither flag set the text starts at the left edge. For a rectangle at x 10, 100
        // wide, and text 40 wide, centring gives 40 and right alignment gives 70. The vertical
        // flags work the same way.
        if (flags & Qt::AlignHCenter) {
            x += (rect.width() - width) / 2;
        } else if (flags & Qt::AlignRight) {
            x += rect.width() - width;
        }
        qreal y = rect.y();
        if (flags & Qt::AlignVCenter) {
            y += (rect.height() - height) / 2;
        } else if (flags & Qt::AlignBottom) {
            y += rect.height() - height;
        }

        const QString emoji_family = emoji_font_family();
        painter->save();
        // NoRole means the caller has already chosen the pen. Otherwise only the brush changes and
        // the pen keeps its width.
        if (role != QPalette::NoRole) {
            painter->setPen(QPen(palette.brush(role), painter->pen().widthF()));
        }
        // The painter may already be translucent, so the dimming multiplies: 0.5 becomes 0.2 for
        // an emoji. Opacity is set for each run, or letters after an emoji would stay dimmed.
        const qreal opacity = painter->opacity();
        for (const QGlyphRun& run : layout.glyphRuns()) {
            const bool emoji = run.rawFont().familyName() == emoji_family;
            painter->setOpacity(emoji ? opacity * DISABLED_EMOJI_OPACITY : opacity);
            painter->drawGlyphRun(QPointF(x, y), run);
        }
        painter->restore();
        return true;
    }
};

// Paints the items of a combo box's list in the list's own font; Qt's list
// hands them the field's font.
class ListFontDelegate : public QItemDelegate {
public:
    // The combo box is also the delegate's parent, so the delegate is destroyed with it and _combo
    // does not outlive its target.
    explicit ListFontDelegate(QComboBox* combo) : QItemDelegate(combo), _combo(combo) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QItemDelegate::paint(painter, in_list_font(option), index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QItemDelegate::sizeHint(in_list_font(option), index);
    }

private:
    // The font is read from the view at each call, so a later change of the list's font is picked
    // up. The metrics have to be replaced along with it, or rows would be measured in one font and
    // painted in another.
    QStyleOptionViewItem in_list_font(const QStyleOptionViewItem& option) const
    {
        QStyleOptionViewItem copy(option);
        copy.font = _combo->view()->font();
        copy.fontMetrics = QFontMetrics(copy.font);
        return copy;
    }

    QComboBox* _combo;
};

// Draws its arrow straight on the field. Styled, a combo box would otherwise
// put it on a square bevelled button that covers the rounded border.
class ThemeComboBox : public QComboBox {
public:
    ThemeComboBox() { setItemDelegate(new ListFontDelegate(this)); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The field is painted first, since the arrow goes on top of it.
        QComboBox::paintEvent(event);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        const QRectF area = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
        const QPointF centre = area.center();
        QPainterPath arrow;
        // A triangle pointing down, centred on the style's arrow rectangle. Around (100, 20) its
        // corners are (96, 17.5), (104, 17.5) and (100, 22.5).
        arrow.moveTo(centre + QPointF(-ARROW_HALF_WIDTH, -ARROW_HEIGHT / 2));
        arrow.lineTo(centre + QPointF(ARROW_HALF_WIDTH, -ARROW_HEIGHT / 2));
        arrow.lineTo(centre + QPointF(0, ARROW_HEIGHT / 2));
        arrow.closeSubpath();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(arrow, QColor(isEnabled() ? TEXT_SECONDARY : CARD_BORDER));
    }

private:
    static constexpr qreal ARROW_HALF_WIDTH = 4;
    static constexpr qreal ARROW_HEIGHT = 5;
};

// The ring around its target, on the target's parent; shown only while the
// target has focus from the keyboard. A QFocusFrame takes no clicks and no
// focus, and assistive technology does not list it among the parent's children.
class FocusRing : public QFocusFrame {
public:
    // The ring is a sibling of the target, so the target must already be in its final parent.
    // QFocusFrame::setWidget is not used; the ring follows the target through its own event
    // filter.
    FocusRing(QWidget* target, int gap, int radius)
        : QFocusFrame(target->parentWidget()), _target(target), _gap(gap), _radius(radius)
    {
        // An explicit hide keeps the ring from appearing together with its parent when that is
        // first shown.
        hide();
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object != _target) {
            return false;
        }
        switch (event->type()) {
        case QEvent::FocusIn:
            // _shown still holds the state from before the focus left, which decides the case of a
            // return from a popup or another window.
            _shown = shows_focus_ring(static_cast<QFocusEvent*>(event)->reason(), _shown);
            break;
        case QEvent::FocusOut: {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // Away in a popup or another window, the focus comes back as it left.
            _shown = _shown && (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason);
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            break;
        // Other events cannot change the ring's place or visibility, so they skip the update. Each
        // path returns false, which lets the target handle the event as usual.
        default:
            return false;
        }
        follow_target();
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(FOCUS_OUTLINE), 1));
        // A 1 px pen is centred on its path. Moving the path in by half a pixel puts the whole
        // stroke on the outermost row of pixels instead of clipping half of it.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    }

private:
    // Safe to call after any watched event, as it works everything out anew from the target's
    // present state.
    void follow_target()
    {
        // The extra pixel is for the stroke itself. With a gap of 2, a target at (10, 10) sized
        // 100 by 30 gets a ring at (7, 7) sized 106 by 36.
        const int room = _gap + 1;
        setGeometry(_target->geometry().adjusted(-room, -room, room, room));
        // _shown alone is not enough: it stays true while the focus is away in a popup, when the
        // ring must not be seen.
        setVisible(_shown && _target->hasFocus() && _target->isVisible());
        // Siblings created later would otherwise lie above the ring and could cover it.
        raise();
    }

    QWidget* _target;
    int _gap;
    int _radius;
    bool _shown = false;
};

} // namespace

// Looked up once: every label and button asks for these while the windows are built.
QString ui_font_family()
{
    // Evaluated at the first call only, so a font installed while the program runs is not noticed.
    static const QString family = first_installed({"Segoe UI", "Noto Sans", "DejaVu Sans"},
                                                  QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    return family;
}

QString emoji_font_family()
{
    static const QString family = first_installed({"Segoe UI Emoji", "Noto Color Emoji"}, ui_font_family());
    return family;
}

QFont ui_font(int point_size, bool bold)
{
    QFont font;
    // Qt tries the families in order for each character: letters come from the first, and emoji it
    // lacks come from the second.
    font.setFamilies({ui_font_family(), emoji_font_family()});
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont emoji_font(int point_size)
{
    QFont font;
    // The reverse order of ui_font, so a symbol that both families contain is taken from the emoji
    // one.
    font.setFamilies({emoji_font_family(), ui_font_family()});
    font.setPointSize(point_size);
    return font;
}

QFont ui_pixel_font(int pixel_size, bool bold)
{
    // setPixelSize replaces the point size, so the 1 has no effect on the result. It only has to
    // be positive, because QFont rejects point sizes of zero or less. emoji_pixel_font does the
    // same.
    QFont font = ui_font(1, bold);
    font.setPixelSize(pixel_size);
    return font;
}

QFont emoji_pixel_font(int pixel_size)
{
    QFont font = emoji_font(1);
    font.setPixelSize(pixel_size);
    return font;
}

QPalette dark_palette()
{
    QPalette palette;
    const QColor window(BG_DARK);
    const QColor base(CARD_BG);
    const QColor text(TEXT_PRIMARY);
    const QColor muted(TEXT_SECONDARY);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, base);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(DANGER));
    palette.setColor(QPalette::Light, QColor(CARD_BORDER));
    palette.setColor(QPalette::Midlight, QColor(CARD_BORDER));
    palette.setColor(QPalette::Mid, base);
    palette.setColor(QPalette::Dark, window);
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, QColor(ACCENT));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, QColor(ACCENT));
    palette.setColor(QPalette::LinkVisited, QColor(ACCENT_HOVER));
    // setColor without a group writes to all groups, the disabled one included. This loop must
    // therefore come after the calls above, or they would overwrite the muted colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, muted);
    }
    return palette;
}

void apply_dark_theme()
{
    // QApplication takes ownership of the style.
    QApplication::setStyle(new KorvaneStyle);
    QApplication::setPalette(dark_palette());
}

// Starts from the widget's present palette, so its other roles are kept. Both text roles are set
// because labels read WindowText while entry fields read Text. The colour goes to all groups, so
// it replaces the muted disabled colour of dark_palette for these two roles.
void set_text_colour(QWidget* widget, const char* colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    palette.setColor(QPalette::Text, QColor(colour));
    widget->setPalette(palette);
}

void fill_background(QWidget* widget, const char* colour)
{
    // A child widget does not normally paint its Window colour. Without this flag the palette
    // change below would not show.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(colour));
    widget->setPalette(palette);
}

QLabel* plain_label(const QString& content, const QFont& font, const char* colour)
{
    // Created without a parent: the caller owns the label until a layout or parent takes it.
    auto* label = new QLabel(content);
    // Keeps Qt from guessing the format, so text that resembles markup appears as written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    set_text_colour(label, colour);
    return label;
}

// The name must equal the frame's objectName(). The selector is tied to it because QLabel is
// itself a QFrame: a bare QFrame rule would give labels inside the card a border of their own.
QString card_style(const QString& object_name)
{
    return QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: 10px; }")
        .arg(object_name, QLatin1String(CARD_BG), QLatin1String(CARD_BORDER));
}

QString focusable_card_style(const QString& object_name)
{
    // Only the border's colour changes on focus. Its width stays at 1 px, so the content does not
    // shift.
    return card_style(object_name)
           + QStringLiteral(" QFrame#%1:focus { border-color: %2; }").arg(object_name, QLatin1String(FOCUS_OUTLINE));
}

// The order of the arg calls matters, as each fills the lowest markers left: the first takes %1 to
// %3, the radius %4 and the last %5 to %7. The order of the rules matters too: focus follows
// hover, so a focused button under the mouse keeps its outline colour.
QString button_style(const char* background, const char* hover, const char* text_colour, int radius)
{
    // The border always takes the fill's colour, so only keyboard focus
    // changes it: Fusion's own focus frame would tint the whole face.
    return QStringLiteral("QPushButton { background-color: %1; color: %3; border: 1px solid %1; border-radius: %4px;"
                          " padding: 0px 8px; outline: none; }"
                          " QPushButton:hover { background-color: %2; border-color: %2; }"
                          " QPushButton:focus { border-color: %7; }"
                          " QPushButton:disabled { background-color: %5; border-color: %5; color: %6; }")
        .arg(QLatin1String(background), QLatin1String(hover), QLatin1String(text_colour))
        .arg(radius)
        .arg(QLatin1String(CARD_BORDER), QLatin1String(TEXT_SECONDARY), QLatin1String(FOCUS_OUTLINE));
}

// The arrow image is turned off because ThemeComboBox paints its own. Use this sheet with
// new_combo_box(); a plain QComboBox would show no arrow.
QString combo_style()
{
    return QStringLiteral("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                          " padding: 2px 8px; }"
                          " QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
                          " width: 18px; border: none; background: transparent; }"
                          " QComboBox::down-arrow { image: none; }"
                          " QComboBox QAbstractItemView { background-color: %4; color: %2; border: 1px solid %3;"
                          " selection-background-color: %5; }")
        .arg(QLatin1String(BG_DARK), QLatin1String(TEXT_PRIMARY), QLatin1String(CARD_BORDER), QLatin1String(CARD_BG),
             QLatin1String(ACCENT));
}

QComboBox* new_combo_box()
{
    // Returned without a parent, so the caller owns it until it is placed in one.
    return new ThemeComboBox;
}

// Drops one leading symbol, its variation selector and the surrounding spaces, so that a screen
// reader gets just the words: U+26A0 U+FE0F followed by " Weak" gives "Weak". Unlike StatusLabel's
// prefix test, no space is required after the symbol. Text without such a symbol is returned
// unchanged, and a symbol alone gives an empty string.
QString spoken_text(const QString& shown)
{
    if (shown.isEmpty()) {
        return shown;
    }
    const QChar lead = shown.at(0);
    const bool pair = lead.isHighSurrogate() && shown.size() > 1 && shown.at(1).isLowSurrogate();
    if (QChar::category(pair ? QChar::surrogateToUcs4(lead, shown.at(1)) : lead.unicode()) != QChar::Symbol_Other) {
        return shown;
    }
    qsizetype cut = pair ? 2 : 1;
    if (cut < shown.size() && shown.at(cut) == QChar(0xFE0F)) {
        ++cut;
    }
    return shown.sliced(cut).trimmed();
}

// Keyboard reasons show the ring. A return from another window or a popup restores what was there
// before, and other reasons, such as a mouse click, hide it.
bool shows_focus_ring(Qt::FocusReason reason, bool showed_before)
{
    switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        return true;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        return showed_before;
    default:
        return false;
    }
}

void renew_accessible_interface(QWidget* widget)
{
    // The query returns the registered interface or makes one. Deleting it removes it from Qt's
    // cache, so the next query builds a new one from the widget's state at that time. Pointers
    // obtained earlier must not be used afterwards.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

void add_focus_ring(QWidget* target, int gap, int radius)
{
    // Not leaked: the target's parent owns the ring.
    new FocusRing(target, gap, radius);
}

// Gives at most `most` lines, which must be 1 or more: with 0 the limit is never met and the text
// wraps on without end. last_line is called whenever the last allowed line is reached, even if the
// remaining text fits, so it has to return a short text whole. With `most` at 1 it receives the
// entire text at once.
QStringList wrapped_lines(const QString& text, const QFont& font, int width, int most,
                          const std::function<QString(const QString& rest)>& last_line)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the line's length is read, since it decides where the
        // line breaks.
        line.setLineWidth(width);
        if (lines.size() == most - 1) {
            // Passes everything from the start of this line to the end of the text, not only what
            // fits, so the callback can tell whether to shorten it.
            lines << last_line(text.mid(line.textStart()));
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// The negative margin lets the knob stand out evenly above and below the 6 px groove, and half its
// size as radius makes it round. A knob of 18 px would get a margin of -6 and a radius of 9. The 6
// in the margin's formula must match the groove's height.
QString delay_slider_style()
{
    return QStringLiteral("QSlider { background: transparent; }"
                          " QSlider::groove:horizontal { height: 6px; background: %1; border-radius: 3px; }"
                          " QSlider::sub-page:horizontal { background: %2; border-radius: 3px; }"
                          " QSlider::add-page:horizontal { background: %1; border-radius: 3px; }"
                          " QSlider::handle:horizontal { background: %2; width: %4px; height: %4px;"
                          " margin: -%5px 0px; border-radius: %6px; }"
                          " QSlider::handle:horizontal:hover { background: %3; }")
        .arg(QLatin1String(TRACK_BG), QLatin1String(ACCENT), QLatin1String(ACCENT_HOVER))
        .arg(DELAY_KNOB_SIZE)
        .arg((DELAY_KNOB_SIZE - 6) / 2)
        .arg(DELAY_KNOB_SIZE / 2);
}

// Only the filled part takes the caller's colour. The track uses the same colour as the slider's
// groove.
QString progress_style(const char* bar_colour)
{
    return QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 4px; }"
                          " QProgressBar::chunk { background-color: %2; border-radius: 4px; }")
        .arg(QLatin1String(TRACK_BG), QLatin1String(bar_colour));
}

} // namespace korvane::gui
