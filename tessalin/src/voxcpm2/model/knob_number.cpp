/*
 * Parses the text of a numeric knob into a float or a double. The sign is taken off first, then
 * the body is matched against "inf", "infinity" or "nan" without regard to case, or else checked
 * by decimal_shape before std::from_chars reads it. decimal_shape also finds the power of ten of
 * the first non-zero digit. When from_chars reports the value out of range, that power picks the
 * result: infinity for a large number, zero for a tiny one. The sign is applied last, to every
 * kind of value.
 */
#include "voxcpm2/model/knob_number.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace tessalin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// lower_word must already be lower case. Only the ASCII letters A to Z are folded, so any other
// byte has to match exactly.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The shape of a plain decimal number, and the power of ten of its leading non-zero digit
// (exponent included; saturated), which tells an overflow from an underflow.
struct DecimalShape {
    bool valid = false;
    std::int64_t magnitude = 0;
};

// Example "0.0012e3": the integer part "0" gives integer_digits 1 and no leading digit. The '1' is
// the third fraction digit, so leading = 1 + 3 - 1 = 3. The magnitude is 1 - 1 - 3 + 3 = 0,
// matching 1.2. For "123" the magnitude is 3 - 1 - 0 = 2.
DecimalShape decimal_shape(std::string_view text) {
    // Exponent digits stop adding once the exponent reaches this value, so a very long exponent
    // cannot overflow int64 and still keeps its sign.
    constexpr std::int64_t saturation = 1'000'000;
    std::size_t i = 0;
    std::size_t digits = 0;
    std::int64_t integer_digits = 0;
    std::optional<std::int64_t> leading;  // position of the first non-zero digit
    while (i < text.size() && is_digit(text[i])) {
        if (!leading && text[i] != '0') leading = integer_digits;
        ++integer_digits, ++digits, ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::int64_t fraction_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++fraction_digits;
            if (!leading && text[i] != '0') leading = integer_digits + fraction_digits - 1;
            ++digits, ++i;
        }
    }
    // Rejects a bare ".", or an exponent with no digits before it, such as "e5".
    if (digits == 0) return {};
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            if (exponent < saturation) exponent = exponent * 10 + (text[i] - '0');
            ++exponent_digits, ++i;
        }
        // Rejects "1e" and "1e+", which have no exponent digits.
        if (exponent_digits == 0) return {};
        if (negative) exponent = -exponent;
    }
    // Any trailing character rejects the text, spaces included.
    if (i != text.size()) return {};
    // When every digit is zero there is no leading digit, so the magnitude is 0.
    return {true, leading ? integer_digits - 1 - *leading + exponent : 0};
}

template <class Float>
std::optional<Float> parse_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // The sign is stripped here because decimal_shape accepts none. Only one sign is allowed: in
    // "+-1" the body "-1" fails the digit check.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    Float value = 0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        value = std::numeric_limits<Float>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
        value = std::numeric_limits<Float>::quiet_NaN();
    } else {
        const DecimalShape shape = decimal_shape(body);
        if (!shape.valid) return std::nullopt;
        // from_chars reads the same notation, independent of the locale, rounding to nearest.
        const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
        // On result_out_of_range the code does not use the value from_chars leaves behind; it sets
        // its own. For a double, "1e400" has magnitude 400 and gives infinity, while "1e-400" has
        // magnitude -400 and gives 0.
        if (error == std::errc::result_out_of_range) {
            value = shape.magnitude >= 0 ? std::numeric_limits<Float>::infinity() : Float(0);
        } else if (error != std::errc() || end != body.data() + body.size()) {
            return std::nullopt;
        }
    }
    // Negation comes after the out-of-range choice, so "-1e400" gives minus infinity and "-1e-400"
    // gives negative zero.
    return negative ? -value : value;
}

}  // namespace

std::optional<float> parse_knob_float(std::string_view text) { return parse_float<float>(text); }

std::optional<double> parse_knob_double(std::string_view text) { return parse_float<double>(text); }

}  // namespace tessalin
