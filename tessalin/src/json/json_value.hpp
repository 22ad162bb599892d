#pragma once

// The generic JSON value: reading one text strictly, and writing a value compactly.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/json_error.hpp"

namespace tessalin {

// Parses exactly one JSON value with the strict reader's rules (json/json_reader.hpp): only
// space, tab, line feed and carriage return around it ("trailing characters" otherwise, and a
// byte order mark is "expected value"), nesting below 128 levels, well-formed UTF-8 strings.
// Integers that fit stay unsigned (non-negative) or signed (negative) 64-bit integers, every
// other number is a 64-bit float; a repeated object key keeps its last value.
std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text);

// One line of compact JSON: no whitespace between tokens, object keys in ascending byte order
// at every depth. Strings escape only \" \\ \b \t \n \f \r and the other control characters
// (as \u00xx); everything else, '/', U+007F and non-ASCII included, is written as its UTF-8
// bytes. Bytes that are not well-formed UTF-8 are written as U+FFFD. Integers are written in
// decimal; floats as the shortest text that reads back as the same value, always with a
// fraction or an exponent (1.0, 100.0, 1e16); NaN and infinities as null.
std::string write_json_compact(const nlohmann::json& value);

// Appends the compact form of `value` to `out`.
void append_json_compact(std::string& out, const nlohmann::json& value);

}  // namespace tessalin
