#pragma once

// Floating-point numbers as the environment knobs write them: an optional sign, then digits
// with an optional point (at least one digit in all) and an optional exponent, or "inf",
// "infinity" or "nan" in any letter case. Nothing else is accepted, surrounding spaces
// included. Numbers too large for the type read as infinity, too small ones as zero.

#include <optional>
#include <string_view>

namespace tessalin {

std::optional<float> parse_knob_float(std::string_view text);
std::optional<double> parse_knob_double(std::string_view text);

}  // namespace tessalin
