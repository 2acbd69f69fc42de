#pragma once

#include <QString>

namespace korvane {

// A real with one digit after the decimal point, correctly rounded ("-78.4").
QString format_one_decimal(double value);

// A real in its shortest form that reads back exactly, always with a decimal
// point or an exponent ("6.0", "7.5", "1e+100").
QString format_shortest_real(double value);

// The Polish form of a counted noun for `count`: `one` for 1, `few` for counts
// ending in 2, 3 or 4 but not 12, 13 or 14 ("2 urządzenia", "22 urządzenia"),
// `many` for the rest ("5 urządzeń", "12 urządzeń", "0 urządzeń"). The forms
// may hold "%1" for the caller to fill.
QString polish_plural(long long count, const QString& one, const QString& few, const QString& many);

} // namespace korvane
