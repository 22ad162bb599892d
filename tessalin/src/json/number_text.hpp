#pragma once

#include <string>

namespace tessalin {

// How the compact writer spells a 64-bit float: the shortest digits that read back as the same
// value, always with a fraction or an exponent: 1.0, 100.0, 0.001, 1e16, 1.5e-7, -0.0.
// Positional notation is used for decimal exponents from -5 to 15, scientific notation beyond.
// Infinities and NaN have no JSON form and are written as null.
std::string format_json_float(double value);

// How reading errors show a float they found: shortest digits in positional notation, with
// ".0" appended when there is no fraction (4.0, 1000.0, 0.0000001, -0.0).
std::string format_unexpected_float(double value);

}  // namespace tessalin
