#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace paceforge {

// Reads a decimal number as a 32-bit float: an optional sign, then digits with an optional
// point and an optional exponent ("1", "1.", ".5", "2.5e-1"), or one of the words inf,
// infinity and nan in any letter case. Nothing else is accepted, not even surrounding
// spaces. The value is the nearest float; too large a value gives an infinity. On failure
// the reason: "cannot parse float from empty string" or "invalid float literal".
std::expected<float, std::string> parse_float(std::string_view text);

// The speed argument: a float as above that is not NaN. The failure text is the whole
// message, "bad speed: ...".
std::expected<float, std::string> parse_speed(std::string_view text);

}  // namespace paceforge
