/*
 * Formats real numbers the same way in every locale and picks the Polish noun form that goes with
 * a count.
 */
#include "common/number_format.h"

#include <array>
#include <charconv>

namespace korvane {

QString format_one_decimal(double value)
{
    // to_chars rounds the exact binary value, ties to even, as printf does.
    std::array<char, 512> buffer{};
    // The largest double has 309 digits before the point, so sign, point and decimal fit the
    // buffer too.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, 1);
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

QString format_shortest_real(double value)
{
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    QString text = QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
    // Text that already reads as a real, such as 0.5 or 1e+22, stays as it is; 3 becomes 3.0.
    const bool has_marker = text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e'))
        || text.contains(QLatin1String("inf")) || text.contains(QLatin1String("nan"));
    if (!has_marker)
        text += QLatin1String(".0");
    return text;
}

QString polish_plural(long long count, const QString& one, const QString& few, const QString& many)
{
    if (count == 1)
        return one;
    const long long magnitude = count < 0 ? -count : count;
    const long long last_digit = magnitude % 10;
    const long long last_two = magnitude % 100;
    // The teens are the exception: 22 and 104 take `few`, but 12 and 113 take `many`, as do 0, 5
    // and 21.
    if (last_digit >= 2 && last_digit <= 4 && (last_two < 12 || last_two > 14))
        return few;
    return many;
}

} // namespace korvane
