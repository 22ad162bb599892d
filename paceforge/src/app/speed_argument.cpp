/*
 * Turns the speed argument into a float. parse_float strips one leading sign, then takes either
 * inf, infinity or nan in any case, or text that is_decimal_number has first checked to be a plain
 * decimal; only that text reaches strtof. parse_speed puts "bad speed: " before either failure and
 * also refuses NaN.
 */
#include "app/speed_argument.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace paceforge {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is lowered, so `word` must be given in lower case. The size test first keeps "in"
// from matching "inf".
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

// Digits with an optional point (at least one digit in all) and an optional exponent.
bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "." and "e5" fail here while "1." and
    // ".5" pass.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" fail.
        if (exponent_digits == 0) return false;
    }
    // Anything left over fails, such as "1.5x" or "1 ".
    return i == text.size();
}

}  // namespace

std::expected<float, std::string> parse_float(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse float from empty string");
    std::string_view body = text;
    bool negative = false;
    // Only one sign is taken, so "+-1" leaves "-1" as the body, which is_decimal_number refuses.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    float value = 0.0f;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        value = std::numeric_limits<float>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (is_decimal_number(body)) {
        // The text is known to be a plain decimal number here; strtof rounds it to the
        // nearest float (an infinity when too large, zero when too small).
        const std::string digits(body);
        value = std::strtof(digits.c_str(), nullptr);
    } else {
        return std::unexpected("invalid float literal");
    }
    // The sign is applied after parsing, so "-0" gives -0.0f and "-inf" gives negative infinity.
    return negative ? -value : value;
}

std::expected<float, std::string> parse_speed(std::string_view text) {
    auto value = parse_float(text);
    if (!value) return std::unexpected("bad speed: " + value.error());
    // "-nan" also lands here, since negating NaN leaves it NaN.
    if (std::isnan(*value)) return std::unexpected("bad speed: not a number");
    return *value;
}

}  // namespace paceforge
