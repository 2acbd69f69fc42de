#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <functional>

class QComboBox;
class QLabel;
class QWidget;

namespace korvane::gui {

// The shared dark palette: "#" and six hexadecimal digits, red, green, blue.
inline constexpr const char* BG_DARK = "#0f172a";
inline constexpr const char* CARD_BG = "#1e293b";
inline constexpr const char* CARD_BORDER = "#334155";
inline constexpr const char* ACCENT = "#3b82f6";
inline constexpr const char* ACCENT_HOVER = "#2563eb";
inline constexpr const char* SUCCESS = "#22c55e";
inline constexpr const char* SUCCESS_HOVER = "#16a34a";
inline constexpr const char* DANGER = "#ef4444";
inline constexpr const char* DANGER_HOVER = "#dc2626";
inline constexpr const char* WARNING = "#f59e0b";
inline constexpr const char* WARNING_HOVER = "#d97706";
inline constexpr const char* TEXT_PRIMARY = "#f1f5f9";
inline constexpr const char* TEXT_SECONDARY = "#94a3b8";
inline constexpr const char* TRACK_BG = "#334155";
inline constexpr const char* TRACK_FILL = "#3b82f6";
inline constexpr const char* THUMB_GLOW = "#253a52";

// Colours used in one place only, kept here so every colour of the look is in one file.
inline constexpr const char* TICK_COLOUR = "#475569";
inline constexpr const char* CALIBRATE_TEXT = "#1a1a2e";
inline constexpr const char* CALIBRATION_SUCCESS_BG = "#0a3622";
inline constexpr const char* CALIBRATION_FAILURE_BG = "#3a1010";
// Thin ring around a button that has keyboard focus.
inline constexpr const char* FOCUS_OUTLINE = "#f1f5f9";

// "Segoe UI" where installed, else the system's sans (Noto Sans, DejaVu Sans).
QString ui_font_family();
// "Segoe UI Emoji" where installed, else "Noto Color Emoji".
QString emoji_font_family();

// Text font of the given point size. Emoji inside the text fall back to the
// colour emoji font rather than to whatever monochrome font has the glyph.
QFont ui_font(int point_size, bool bold = false);
// Font for emoji drawn as glyphs of their own.
QFont emoji_font(int point_size);
// The same two fonts sized in pixels, for a window whose text must fill a
// fixed pixel size whatever the screen's dots per inch.
QFont ui_pixel_font(int pixel_size, bool bold = false);
QFont emoji_pixel_font(int pixel_size);

// Fusion with a dark palette and blue highlights, for the whole application.
QPalette dark_palette();
void apply_dark_theme();

// Text colour of a label (or any widget drawing WindowText).
void set_text_colour(QWidget* widget, const char* colour);
// A window's own background colour.
void fill_background(QWidget* widget, const char* colour);
// A label that shows its text as plain text: device names and Bluetooth errors
// come from outside and are never read as markup.
QLabel* plain_label(const QString& content, const QFont& font, const char* colour);

// What a screen reader is given of a shown text: the text without its
// leading emoji (and the spaces after it), which speech would read out by name.
QString spoken_text(const QString& shown);

// Qt makes a widget's accessible interface the first time anything asks,
// which can be while the widget's base class is still being built, and keeps
// that one. Called once the widget is whole, this drops it, so the next
// question gets the interface made for the widget's own class.
void renew_accessible_interface(QWidget* widget);

// Whether a widget gaining focus for this reason shows the focus ring: focus
// from the keyboard does, a click's or the program's does not, and focus
// coming back from a popup or another window shows as it did before.
bool shows_focus_ring(Qt::FocusReason reason, bool showed_before);
// Draws the buttons' focus ring, one pixel of FOCUS_OUTLINE, around a widget
// that has no room for it inside, `gap` pixels clear of its edge, while it
// has focus from the keyboard. The ring goes on the widget's parent.
void add_focus_ring(QWidget* target, int gap, int radius);

// One paragraph wrapped into at most `most` lines of `width` pixels, each
// trimmed; the last line is `last_line` of the rest of the text.
QStringList wrapped_lines(const QString& text, const QFont& font, int width, int most,
                          const std::function<QString(const QString& rest)>& last_line);

// Style sheets of the shared shapes.
QString card_style(const QString& object_name);
// A card that takes the focus: its border turns into the buttons' focus ring.
QString focusable_card_style(const QString& object_name);
QString button_style(const char* background, const char* hover, const char* text_colour, int radius);
QString combo_style();
// A combo box that draws its own arrow, for combo_style().
QComboBox* new_combo_box();
// The delay slider's round knob, which overhangs its 6-pixel groove.
inline constexpr int DELAY_KNOB_SIZE = 18;
QString delay_slider_style();
QString progress_style(const char* bar_colour);

} // namespace korvane::gui
