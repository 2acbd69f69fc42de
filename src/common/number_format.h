#pragma once

#include <QString>

namespace korvane {

// A real with one digit after the decimal point, correctly rounded ("-78.4").
QString format_one_decimal(double value);

// A real in its shortest form that reads back exactly, always with a decimal
// point or an exponent ("6.0", "7.5", "1e+100").
QString format_shortest_real(double value);

} // namespace korvane
