#include "json/json_reader.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "error/error_value.hpp"
#include "json/number_text.hpp"
#include "json/utf8.hpp"

namespace tessalin {
namespace {

using Category = JsonError::Category;

// Fixed descriptions shared by the error sites below. Each is copied into a std::string when a
// JsonError is made.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct Position {
    std::size_t line;
    std::size_t column;
};

// Line from 1; column = bytes from the start of the line up to and including byte i-1.
Position position_of(std::string_view text, std::size_t i) {
    // The scan starts at the beginning on every call, so the cost grows with the offset and is
    // paid only when an error is built.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < i; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return {line, i - line_start};
}

// Integers are named with their exact value, e.g. "integer `-5`". Floats go through
// format_unexpected_float.
std::string found_number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
        case JsonNumber::Kind::Signed: return "integer `" + std::to_string(n.signed_value) + "`";
        case JsonNumber::Kind::Float: break;
    }
    return "floating point `" + format_unexpected_float(n.float_value) + "`";
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a byte that is not a hex digit. decode_hex_escape tests for it.
    return -1;
}

// Whether a decimal literal whose conversion left the double range is too large (rather than
// too small): its first significant digit sits at or above 10^1.
bool literal_overflows(std::string_view literal) {
    // Example: "0.0001e-400" gives magnitude -3 from the fraction zeros and exponent -400, a sum
    // of -403, so it is an underflow. "1e400" gives 1 + 400 = 401, so it is an overflow.
    std::size_t i = 0;
    if (i < literal.size() && literal[i] == '-') ++i;
    long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
    bool significant = false;
    for (; i < literal.size() && is_digit(static_cast<unsigned char>(literal[i])); ++i) {
        if (literal[i] != '0') significant = true;
        if (significant) ++magnitude;
    }
    if (i < literal.size() && literal[i] == '.') {
        for (++i; i < literal.size() && is_digit(static_cast<unsigned char>(literal[i])); ++i) {
            if (significant) continue;
            if (literal[i] != '0') significant = true;
            else --magnitude;
        }
    }
    // A literal with no nonzero digit is zero and cannot be an overflow.
    if (!significant) return false;
    long long exponent = 0;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
        for (; i < literal.size(); ++i) {
            // Only digits can remain here, because parse_number has already validated the literal.
            // The cap at 2^40 keeps exponent * 10 inside long long however many exponent digits
            // follow.
            exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1LL << 40);
        }
        if (negative) exponent = -exponent;
    }
    // A positive sum means the first significant digit sits at 10^1 or above, so the value was too
    // large, not too small.
    return magnitude + exponent > 0;
}

// Rounds like a float conversion of a systems language: to nearest, beyond the range to
// infinity.
float to_f32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // FLT_MAX is 2^128 - 2^104, so 2^128 - 2^103 is halfway to the next power of two. Doubles from
    // that point up round to infinity.
    const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);  // halfway past FLT_MAX
    if (v >= limit) return std::numeric_limits<float>::infinity();
    if (v <= -limit) return -std::numeric_limits<float>::infinity();
    // Doubles between FLT_MAX and the halfway point round down to FLT_MAX. The explicit clamps
    // also keep static_cast from getting a double outside the float range, which is undefined
    // behaviour.
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {}

// ---- low level ----------------------------------------------------------------------------

std::optional<unsigned char> JsonReader::peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
}

// End of input becomes 0, which none of the callers' tests takes for a digit, point, sign or
// exponent letter, so the end falls into their "not this" branches.
unsigned char JsonReader::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> JsonReader::next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
}

std::optional<unsigned char> JsonReader::skip_whitespace() {
    while (index_ < text_.size()) {
        const char c = text_[index_];
        // Only JSON's four whitespace bytes are skipped. The byte returned is not consumed.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++index_;
    }
    return std::nullopt;
}

// ---- errors -------------------------------------------------------------------------------

JsonError JsonReader::error_here(Category category, std::string description) const {
    // Reports at the cursor, for errors found after the offending byte has been consumed.
    const Position p = position_of(text_, index_);
    return JsonError(category, std::move(description), p.line, p.column);
}

JsonError JsonReader::error_at_peek(Category category, std::string description) const {
    // Reports one byte past the cursor, so the 1-based column names the unconsumed byte under the
    // cursor. Example: in "[1 x" with the cursor on x (index 3), the column is 4. std::min keeps
    // the position inside the text at end of input.
    const Position p = position_of(text_, std::min(text_.size(), index_ + 1));
    return JsonError(category, std::move(description), p.line, p.column);
}

JsonError JsonReader::invalid_type(std::string found, std::string_view expected) const {
    return error_here(Category::Data, "invalid type: " + found + ", expected " + std::string(expected));
}

JsonError JsonReader::invalid_value(std::string found, std::string_view expected) const {
    return error_here(Category::Data, "invalid value: " + found + ", expected " + std::string(expected));
}

JsonError JsonReader::data_error(std::string description) const {
    return error_here(Category::Data, std::move(description));
}

JsonError JsonReader::locate(JsonError error) const {
    if (error.line() != 0) return error;
    return error_here(error.category(), error.description());
}

JsonError JsonReader::unlocated_data_error(std::string description) {
    return JsonError(Category::Data, std::move(description), 0, 0);
}

// The value at the cursor is not what the caller expected: parse enough of it to say what it
// is, and report that.
JsonError JsonReader::peek_invalid_type(std::string_view expected) {
    // This consumes a scalar value, so the cursor ends after it. A malformed value reports its own
    // syntax or EOF error instead of the type error.
    switch (peek_or_null()) {
        case 'n':
            eat_char();
            if (auto r = parse_ident("ull"); !r) return r.error();
            return invalid_type("null", expected);
        case 't':
            eat_char();
            if (auto r = parse_ident("rue"); !r) return r.error();
            return invalid_type("boolean `true`", expected);
        case 'f':
            eat_char();
            if (auto r = parse_ident("alse"); !r) return r.error();
            return invalid_type("boolean `false`", expected);
        case '-': {
            eat_char();
            // The minus sign has been eaten, as parse_number(false, ...) requires.
            auto n = parse_number(false, true);
            if (!n) return n.error();
            return invalid_type(found_number(*n), expected);
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_number(true, true);
            if (!n) return n.error();
            return invalid_type(found_number(*n), expected);
        }
        case '"': {
            eat_char();
            std::string s;
            if (auto r = parse_string_body(&s); !r) return r.error();
            return invalid_type("string " + debug_quote(s), expected);
        }
        // Containers are named without being read, so the cursor stays on the bracket.
        case '[': return invalid_type("sequence", expected);
        case '{': return invalid_type("map", expected);
        default: return error_at_peek(Category::Syntax, std::string(kExpectedValue));
    }
}

// ---- tokens -------------------------------------------------------------------------------

JsonResult<void> JsonReader::finish() {
    // Call once after the top-level value. Any byte other than whitespace after it is an error.
    if (skip_whitespace()) return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingCharacters)));
    return {};
}

JsonResult<void> JsonReader::take_colon() {
    // Does nothing unless next_key has just returned a key.
    if (!pending_colon_) return {};
    pending_colon_ = false;
    const auto c = skip_whitespace();
    // End of input right after a key is reported as an unfinished object.
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
    if (*c != ':') return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedColon)));
    eat_char();
    return {};
}

// The caller has eaten the first letter. Example: "nul" at the end of the text gives an EOF error,
// and "nulx" gives "expected ident".
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        const auto c = next_char();
        if (!c) return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));
        if (*c != static_cast<unsigned char>(expected))
            return std::unexpected(error_here(Category::Syntax, std::string(kExpectedIdent)));
    }
    return {};
}

// The cursor is on the first digit (the minus sign, if any, already taken). With `compute`
// false the literal is only checked, as when a value is skipped.
JsonResult<JsonNumber> JsonReader::parse_number(bool positive, bool compute) {
    // The literal's start includes the minus sign, which sits just before the cursor when positive
    // is false, so from_chars later sees e.g. "-1.5".
    const std::size_t start = positive ? index_ : index_ - 1;
    const auto first = next_char();
    if (!first) return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));

    std::uint64_t significand = 0;
    bool too_long = false;  // more digits than an unsigned 64-bit integer holds
    bool is_float = false;
    if (*first == '0') {
        // A leading zero may not be followed by digits. Example: "012" is refused with column 2,
        // the '1'.
        if (is_digit(peek_or_null())) return std::unexpected(error_at_peek(Category::Syntax, std::string(kInvalidNumber)));
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (is_digit(peek_or_null())) {
            const std::uint64_t digit = peek_or_null() - '0';
            // significand * 10 + digit fits exactly when significand <= (max - digit) / 10 in
            // integer division. Example: 18446744073709551615 fits, while 18446744073709551616
            // sets too_long. Later digits are still consumed either way.
            if (too_long || significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
            else significand = significand * 10 + digit;
            eat_char();
        }
    } else {
        // The cursor is already past the bad byte, as in "-x".
        return std::unexpected(error_here(Category::Syntax, std::string(kInvalidNumber)));
    }

    if (peek_or_null() == '.') {
        is_float = true;
        eat_char();
        std::size_t fraction_digits = 0;
        while (is_digit(peek_or_null())) {
            eat_char();
            ++fraction_digits;
        }
        // A point needs at least one digit after it. At end of input this is an EOF error, which
        // tells cut-off text apart from bad text.
        if (fraction_digits == 0) {
            if (peek()) return std::unexpected(error_at_peek(Category::Syntax, std::string(kInvalidNumber)));
            return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
        }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        eat_char();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
        const auto c = next_char();
        if (!c) return std::unexpected(error_here(Category::Eof, std::string(kEofValue)));
        // The exponent must contain at least one digit after its optional sign.
        if (!is_digit(*c)) return std::unexpected(error_here(Category::Syntax, std::string(kInvalidNumber)));
        while (is_digit(peek_or_null())) eat_char();
    }

    JsonNumber number;
    // When only validating, the returned number is not meant to be read.
    if (!compute) return number;
    if (!is_float && !too_long) {
        if (positive) {
            number.kind = JsonNumber::Kind::Unsigned;
            number.unsigned_value = significand;
            return number;
        }
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        // Negative integers down to -2^63 are Signed. -2^63 is written directly because its
        // magnitude does not fit in int64_t before negation.
        if (significand != 0 && significand <= min_magnitude) {
            number.kind = JsonNumber::Kind::Signed;
            number.signed_value = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(significand);
            return number;
        }
        // -0 and negative integers below the signed range are floats.
    }
    // Fractions, exponents, too_long integers, -0 and negatives below -2^63 reach this point and
    // are converted from the literal text itself.
    const std::string_view literal = text_.substr(start, index_ - start);
    double value = 0.0;
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars reports result_out_of_range for both overflow and underflow, and
    // literal_overflows tells the two apart. An underflow becomes a zero of the literal's sign:
    // 1e-400 gives 0.0 and -1e-400 gives -0.0.
    if (result.ec == std::errc::result_out_of_range) {
        if (literal_overflows(literal)) return std::unexpected(error_here(Category::Syntax, std::string(kNumberOutOfRange)));
        value = positive ? 0.0 : -0.0;
    } else if (result.ec != std::errc() || !std::isfinite(value)) {
        return std::unexpected(error_here(Category::Syntax, std::string(kNumberOutOfRange)));
    }
    number.kind = JsonNumber::Kind::Float;
    number.float_value = value;
    return number;
}

// The opening quote is taken. With `out` null the string is only checked, as when a value is
// skipped; then \u escapes are not examined for surrogate pairing.
JsonResult<void> JsonReader::parse_string_body(std::string* out) {
    for (;;) {
        if (index_ >= text_.size()) return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            eat_char();
            return {};
        }
        if (c == '\\') {
            eat_char();
            if (auto r = parse_escape(out); !r) return r;
            continue;
        }
        // Raw control bytes are not allowed inside a string. The byte is consumed first so the
        // column names it.
        if (c < 0x20) {
            eat_char();
            return std::unexpected(error_here(Category::Syntax, std::string(kControlCharacter)));
        }
        if (c < 0x80) {
            if (out) *out += static_cast<char>(c);
            eat_char();
            continue;
        }
        // A length of 0 means the bytes are not a valid UTF-8 sequence. A valid sequence is copied
        // whole and skipped in one step.
        const std::size_t n = utf8_sequence_length(text_, index_);
        if (n == 0) {
            eat_char();
            return std::unexpected(error_here(Category::Syntax, std::string(kInvalidCodePoint)));
        }
        if (out) out->append(text_.substr(index_, n));
        index_ += n;
    }
}

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
    // With fewer than four bytes left, the cursor moves to the end so the error is reported as EOF
    // at the end of the text.
    if (text_.size() < index_ + 4) {
        index_ = text_.size();
        return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(static_cast<unsigned char>(text_[index_]));
        eat_char();
        if (v < 0) return std::unexpected(error_here(Category::Syntax, std::string(kInvalidEscape)));
        // Digits accumulate big-endian, e.g. "00e9" gives 0x00E9.
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

JsonResult<void> JsonReader::parse_escape(std::string* out) {
    const auto c = next_char();
    if (!c) return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
    char plain = 0;
    switch (*c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return std::unexpected(error_here(Category::Syntax, std::string(kInvalidEscape)));
    }
    if (*c != 'u') {
        if (out) *out += plain;
        return {};
    }
    const auto first = decode_hex_escape();
    if (!first) return std::unexpected(first.error());
    if (!out) return {};
    const std::uint16_t n1 = *first;
    // A trailing surrogate with no leading one before it is refused.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF)
        return std::unexpected(error_here(Category::Syntax, std::string(kLoneLeadingSurrogate)));
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(*out, n1);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        // Each byte is consumed before it is compared, so the error column names the byte that
        // broke the pair.
        const auto p = peek();
        if (!p) return std::unexpected(error_here(Category::Eof, std::string(kEofString)));
        eat_char();
        if (*p != static_cast<unsigned char>(expected))
            return std::unexpected(error_here(Category::Syntax, std::string(kUnexpectedEndOfHexEscape)));
    }
    const auto second = decode_hex_escape();
    if (!second) return std::unexpected(second.error());
    const std::uint16_t n2 = *second;
    // The second escape must be a trailing surrogate, or the leading one is left alone.
    if (n2 < 0xDC00 || n2 > 0xDFFF)
        return std::unexpected(error_here(Category::Syntax, std::string(kLoneLeadingSurrogate)));
    append_utf8(*out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// ---- scalars ------------------------------------------------------------------------------

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
    // This is the start shared by the numeric readers: take any pending colon, skip whitespace,
    // then choose by sign. A value that is not a number is named as the wrong type, using
    // `expected`.
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c == '-') {
        eat_char();
        return parse_number(false, true);
    }
    if (is_digit(*c)) return parse_number(true, true);
    return std::unexpected(peek_invalid_type(expected));
}

JsonResult<std::uint64_t> JsonReader::read_u64() {
    auto n = read_number("u64");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return n->unsigned_value;
        // A negative integer is an out-of-range value for u64, while a float is a different type.
        // Example: -1 gives "invalid value: integer `-1`, expected u64".
        case JsonNumber::Kind::Signed: return std::unexpected(invalid_value(found_number(*n), "u64"));
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(invalid_type(found_number(*n), "u64"));
}

JsonResult<std::int64_t> JsonReader::read_i64() {
    auto n = read_number("i64");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned:
            // Unsigned values above 2^63 - 1 do not fit in i64.
            if (n->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(invalid_value(found_number(*n), "i64"));
            return static_cast<std::int64_t>(n->unsigned_value);
        case JsonNumber::Kind::Signed: return n->signed_value;
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(invalid_type(found_number(*n), "i64"));
}

JsonResult<std::int32_t> JsonReader::read_i32() {
    auto n = read_number("i32");
    if (!n) return std::unexpected(n.error());
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned:
            // Example: 3000000000 is above 2^31 - 1, so it gives an invalid-value error, not a
            // wrapped number.
            if (n->unsigned_value > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(found_number(*n), "i32"));
            return static_cast<std::int32_t>(n->unsigned_value);
        case JsonNumber::Kind::Signed:
            if (n->signed_value < lo || n->signed_value > hi) return std::unexpected(invalid_value(found_number(*n), "i32"));
            return static_cast<std::int32_t>(n->signed_value);
        case JsonNumber::Kind::Float: break;
    }
    return std::unexpected(invalid_type(found_number(*n), "i32"));
}

JsonResult<double> JsonReader::read_f64() {
    auto n = read_number("f64");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        // Integer literals are accepted where a float is read. Large ones may lose precision in
        // the conversion.
        case JsonNumber::Kind::Unsigned: return static_cast<double>(n->unsigned_value);
        case JsonNumber::Kind::Signed: return static_cast<double>(n->signed_value);
        case JsonNumber::Kind::Float: break;
    }
    return n->float_value;
}

JsonResult<float> JsonReader::read_f32() {
    auto n = read_number("f32");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return static_cast<float>(n->unsigned_value);
        case JsonNumber::Kind::Signed: return static_cast<float>(n->signed_value);
        case JsonNumber::Kind::Float: break;
    }
    // Integer values convert directly. Float values go through to_f32, so values past the halfway
    // point above FLT_MAX become infinity instead of failing.
    return to_f32(n->float_value);
}

JsonResult<bool> JsonReader::read_bool() {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c == 't' || *c == 'f') {
        eat_char();
        // The rest of the keyword is chosen by its first letter, so "tru" or "fals" fail inside
        // parse_ident.
        if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
        return *c == 't';
    }
    // Anything else, null included, is reported as the wrong type with its value named.
    return std::unexpected(peek_invalid_type("a boolean"));
}

JsonResult<std::string> JsonReader::read_string() {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    // A non-string value is named, not skipped. Example: 5 gives "invalid type: integer `5`,
    // expected a string".
    if (*c != '"') return std::unexpected(peek_invalid_type("a string"));
    eat_char();
    std::string s;
    if (auto r = parse_string_body(&s); !r) return std::unexpected(r.error());
    return s;
}

// Returns true once null has been consumed. Otherwise only the pending colon and whitespace are
// consumed, and the cursor is left on the value so the caller can read it as its real type.
JsonResult<bool> JsonReader::read_null_if_present() {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    // End of input gives an empty optional, which does not equal 'n', so the result is false here.
    if (skip_whitespace() != 'n') return false;
    eat_char();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return true;
}

// Skips without recursion, keeping only the open brackets, so any depth is fine here.
JsonResult<void> JsonReader::skip_value() {
    if (auto r = take_colon(); !r) return r;
    // `enclosing` is the innermost open container while a value inside it is being read, and
    // `open` holds the ones around it. Opening a bracket pushes the current innermost onto `open`
    // before the new bracket becomes innermost.
    std::vector<unsigned char> open;  // enclosing brackets, outermost first
    std::optional<unsigned char> enclosing;
    for (;;) {
        const auto c = skip_whitespace();
        if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
        std::optional<unsigned char> opened;
        // `scalar` starts as success, so cases that return early or open a bracket pass the test
        // below.
        JsonResult<void> scalar;
        switch (*c) {
            case 'n': eat_char(); scalar = parse_ident("ull"); break;
            case 't': eat_char(); scalar = parse_ident("rue"); break;
            case 'f': eat_char(); scalar = parse_ident("alse"); break;
            case '-': {
                eat_char();
                auto n = parse_number(false, false);
                if (!n) return std::unexpected(n.error());
                break;
            }
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                auto n = parse_number(true, false);
                if (!n) return std::unexpected(n.error());
                break;
            }
            case '"': eat_char(); scalar = parse_string_body(nullptr); break;
            case '[':
            case '{':
                if (enclosing) open.push_back(*enclosing);
                enclosing.reset();
                eat_char();
                opened = *c;
                break;
            default: return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedValue)));
        }
        if (!scalar) return scalar;

        // Choose the container whose punctuation comes next. After a bracket that just opened, a
        // comma is not yet allowed. After a scalar, it is the scalar's container. With neither, a
        // top-level scalar was the whole value.
        bool accept_comma = false;
        unsigned char frame = 0;
        if (opened) {
            frame = *opened;
        } else if (enclosing) {
            accept_comma = true;
            frame = *enclosing;
            enclosing.reset();
        } else if (!open.empty()) {
            accept_comma = true;
            frame = open.back();
            open.pop_back();
        } else {
            return {};
        }

        // Commas and closing brackets are consumed here. A matching close pops to the outer
        // container and keeps looking, since the outer comma or close may follow. Example: for
        // [[1]], after the 1 it eats both brackets and returns.
        for (;;) {
            const auto p = skip_whitespace();
            if (!p) return std::unexpected(error_at_peek(Category::Eof, std::string(frame == '[' ? kEofList : kEofObject)));
            if (*p == ',' && accept_comma) {
                eat_char();
                break;
            }
            if ((*p == ']' && frame == '[') || (*p == '}' && frame == '{')) {
                eat_char();
                if (open.empty()) return {};
                frame = open.back();
                open.pop_back();
                accept_comma = true;
                continue;
            }
            // After a value, anything but a comma or the matching close is an error. Right after
            // an opening bracket, other bytes are left for the next value or key.
            if (accept_comma)
                return std::unexpected(error_at_peek(
                    Category::Syntax, std::string(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
            break;
        }

        // In an object, every value is preceded by a string key and a colon. They are checked here
        // without keeping the key.
        if (frame == '{') {
            auto p = skip_whitespace();
            if (!p) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
            if (*p != '"') return std::unexpected(error_at_peek(Category::Syntax, std::string(kKeyMustBeString)));
            eat_char();
            if (auto r = parse_string_body(nullptr); !r) return r;
            p = skip_whitespace();
            if (!p) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
            if (*p != ':') return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedColon)));
            eat_char();
        }
        // The next value read belongs to this container. A trailing comma such as [1,] therefore
        // fails as "expected value" when ']' is read as a value.
        enclosing = frame;
    }
}

// ---- containers ---------------------------------------------------------------------------

JsonResult<void> JsonReader::enter(bool is_object) {
    // Depth is counted down on each entry and back up in end_object or end_array. The limit is
    // checked before the bracket is consumed, so the column names the bracket.
    if (--remaining_depth_ == 0) return std::unexpected(error_at_peek(Category::Syntax, std::string(kRecursionLimit)));
    eat_char();
    // The frame's `first` flag stays true until the first key or element has been taken, which
    // decides whether a comma is required.
    frames_.push_back({is_object, true});
    return {};
}

// Accepts either an object or an array for a record. The returned Form tells the caller which
// iteration calls to use.
JsonResult<JsonReader::Form> JsonReader::begin_record(std::string_view expected) {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c != '{' && *c != '[') return std::unexpected(peek_invalid_type(expected));
    const bool is_object = *c == '{';
    if (auto r = enter(is_object); !r) return std::unexpected(r.error());
    return is_object ? Form::Object : Form::Array;
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
    if (auto r = take_colon(); !r) return r;
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c != '{') return std::unexpected(peek_invalid_type(expected));
    return enter(true);
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
    if (auto r = take_colon(); !r) return r;
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c != '[') return std::unexpected(peek_invalid_type(expected));
    return enter(false);
}

// Call after begin_object. Each call returns a key and leaves its colon pending, or returns no key
// at '}' and leaves the brace for end_object.
JsonResult<std::optional<std::string>> JsonReader::next_key() {
    if (frames_.empty() || !frames_.back().is_object)
        return std::unexpected(data_error("next_key called outside an object"));
    Frame& frame = frames_.back();
    auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
    // A closing brace ends the members whether or not any came before it.
    if (*c == '}') return std::optional<std::string>();
    // A comma is required between members and not taken before the first, so {,"a":1} fails below
    // with "key must be a string".
    if (*c == ',' && !frame.first) {
        eat_char();
        c = skip_whitespace();
    } else if (frame.first) {
        frame.first = false;
    } else {
        return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedObjectCommaOrEnd)));
    }
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    if (*c == '"') {
        eat_char();
        std::string key;
        if (auto r = parse_string_body(&key); !r) return std::unexpected(r.error());
        // The colon is left for take_colon in whichever reader reads the value, so read_*,
        // begin_*, skip_value and read_null_if_present can all follow a key.
        pending_colon_ = true;
        return std::optional<std::string>(std::move(key));
    }
    // A comma followed directly by '}' is named a trailing comma, e.g. {"a":1,}.
    if (*c == '}') return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingComma)));
    return std::unexpected(error_at_peek(Category::Syntax, std::string(kKeyMustBeString)));
}

// Call after begin_array. Returns false at ']' without consuming it, or true with the cursor on
// the next element.
JsonResult<bool> JsonReader::next_element() {
    if (frames_.empty() || frames_.back().is_object)
        return std::unexpected(data_error("next_element called outside an array"));
    Frame& frame = frames_.back();
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofList)));
    if (*c == ']') return false;
    if (frame.first) {
        frame.first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedListCommaOrEnd)));
    eat_char();
    const auto next = skip_whitespace();
    if (!next) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    // Example: [1,] is refused here as a trailing comma.
    if (*next == ']') return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingComma)));
    return true;
}

JsonResult<void> JsonReader::end_object() {
    // The frame is popped and the depth restored before the brace is checked. The cursor is
    // normally on '}' once next_key has returned no key.
    if (!frames_.empty()) frames_.pop_back();
    ++remaining_depth_;
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofObject)));
    if (*c == '}') {
        eat_char();
        return {};
    }
    // A comma at this point is reported as a trailing comma, whatever follows it.
    if (*c == ',') return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingComma)));
    return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingCharacters)));
}

JsonResult<void> JsonReader::end_array() {
    if (!frames_.empty()) frames_.pop_back();
    ++remaining_depth_;
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofList)));
    if (*c == ']') {
        eat_char();
        return {};
    }
    // A comma is consumed, and only a ']' right after it is named a trailing comma. Anything else
    // is reported as trailing characters at the position after the comma.
    if (*c == ',') {
        eat_char();
        if (skip_whitespace() == ']') return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingComma)));
    }
    return std::unexpected(error_at_peek(Category::Syntax, std::string(kTrailingCharacters)));
}

// ---- generic values -----------------------------------------------------------------------

JsonResult<nlohmann::json> JsonReader::read_value() { return parse_any(); }

// Recursion through nested containers is bounded by the depth count in enter.
JsonResult<nlohmann::json> JsonReader::parse_any() {
    if (auto r = take_colon(); !r) return std::unexpected(r.error());
    const auto c = skip_whitespace();
    if (!c) return std::unexpected(error_at_peek(Category::Eof, std::string(kEofValue)));
    switch (*c) {
        case 'n':
        case 't':
        case 'f': {
            eat_char();
            const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
            if (auto r = parse_ident(rest); !r) return std::unexpected(r.error());
            // null and the booleans are told apart by the first letter kept in c.
            if (*c == 'n') return nlohmann::json(nullptr);
            return nlohmann::json(*c == 't');
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            const bool positive = *c != '-';
            if (!positive) eat_char();
            auto n = parse_number(positive, true);
            if (!n) return std::unexpected(n.error());
            switch (n->kind) {
                // Integers keep their unsigned or signed kind in the json value. Only Float
                // literals become doubles.
                case JsonNumber::Kind::Unsigned: return nlohmann::json(n->unsigned_value);
                case JsonNumber::Kind::Signed: return nlohmann::json(n->signed_value);
                case JsonNumber::Kind::Float: break;
            }
            return nlohmann::json(n->float_value);
        }
        case '"': {
            eat_char();
            std::string s;
            if (auto r = parse_string_body(&s); !r) return std::unexpected(r.error());
            return nlohmann::json(std::move(s));
        }
        case '[': {
            if (auto r = enter(false); !r) return std::unexpected(r.error());
            nlohmann::json array = nlohmann::json::array();
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto element = parse_any();
                // An error from a nested value is returned as it is, with its own position.
                if (!element) return element;
                array.push_back(std::move(*element));
            }
            if (auto r = end_array(); !r) return std::unexpected(r.error());
            return array;
        }
        case '{': {
            if (auto r = enter(true); !r) return std::unexpected(r.error());
            nlohmann::json object = nlohmann::json::object();
            for (;;) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                auto value = parse_any();
                if (!value) return value;
                object[std::move(**key)] = std::move(*value);  // a repeated key keeps its last value
            }
            // end_object consumes the '}' that next_key left in place.
            if (auto r = end_object(); !r) return std::unexpected(r.error());
            return object;
        }
        default: return std::unexpected(error_at_peek(Category::Syntax, std::string(kExpectedValue)));
    }
}

}  // namespace tessalin
