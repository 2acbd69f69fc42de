#include "common/number_format.h"

#include <array>
#include <charconv>

namespace korvane {

QString format_one_decimal(double value)
{
    return QString::number(value, 'f', 1);
}

QString format_shortest_real(double value)
{
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    QString text = QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
    const bool has_marker = text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e'))
        || text.contains(QLatin1String("inf")) || text.contains(QLatin1String("nan"));
    if (!has_marker)
        text += QLatin1String(".0");
    return text;
}

} // namespace korvane
