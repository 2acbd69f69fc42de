#include "common/escaped_text.h"

namespace korvane {

namespace {

// Marks, embeddings, overrides and isolates reorder what is shown after them,
// so a device name could read differently from what it holds.
bool is_bidirectional_control(char16_t unit)
{
    return unit == 0x061C || unit == 0x200E || unit == 0x200F || (unit >= 0x202A && unit <= 0x202E)
           || (unit >= 0x2066 && unit <= 0x2069);
}

bool is_line_separator(char16_t unit)
{
    return unit == 0x2028 || unit == 0x2029;
}

QString escaped(const QString& text, bool escape_line_separators)
{
    QString result;
    result.reserve(text.size());
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        if (unit == u'\n')
            result += QLatin1String("\\n");
        else if (unit == u'\r')
            result += QLatin1String("\\r");
        else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            result += QStringLiteral("\\x%1").arg(unit, 2, 16, QLatin1Char('0'));
        else if (is_bidirectional_control(unit) || (escape_line_separators && is_line_separator(unit)))
            result += QStringLiteral("\\u%1").arg(unit, 4, 16, QLatin1Char('0'));
        else
            result += character;
    }
    return result;
}

} // namespace

QString escape_control_characters(const QString& line)
{
    // A terminal does not break a line at the separators.
    return escaped(line, false);
}

QString escape_for_display(const QString& text)
{
    return escaped(text, true);
}

} // namespace korvane
