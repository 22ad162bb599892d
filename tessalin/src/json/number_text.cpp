/*
 * Spells doubles as text for the compact JSON writer and for error messages. Both formatters take
 * the sign from signbit, so -0.0 keeps its minus, and they answer zero directly. Otherwise they
 * take the shortest round-trip digits and the decimal exponent from shortest_digits. They differ
 * only in where digits and zeros go and in how NaN and infinities are spelled.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessalin {
namespace {

// The shortest round-trip digits of |value| (no leading or trailing zeros, at least one digit)
// and the decimal exponent of the first digit: value = d.ddd × 10^exponent.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as the value, for
    // example 1.5e-07 for 1.5e-7; fabs keeps the sign out of the text.
    const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    // atoi reads an exponent such as "-07" as -7 and "+16" as 16.
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

}  // namespace

std::string format_json_float(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";
    const ShortestDigits d = shortest_digits(value);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;      // |value| = digits × 10^k
    // Whole numbers of at most 16 digits get zeros and .0: 1500 has digits 15 and kk 4, so k is 2
    // and the result is 1500.0.
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string format_unexpected_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0.0) return out + "0.0";
    const ShortestDigits d = shortest_digits(value);
    const int length = static_cast<int>(d.digits.size());
    if (d.exponent >= 0) {
        const int integer_digits = d.exponent + 1;
        if (length <= integer_digits) {
            out += d.digits;
            out.append(static_cast<std::size_t>(integer_digits - length), '0');
            out += ".0";
        } else {
            out += d.digits.substr(0, static_cast<std::size_t>(integer_digits));
            out += '.';
            out += d.digits.substr(static_cast<std::size_t>(integer_digits));
        }
    } else {
        out += "0.";
        // 1e-7 has exponent -7, so six zeros follow the point: 0.0000001.
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    }
    return out;
}

}  // namespace tessalin
