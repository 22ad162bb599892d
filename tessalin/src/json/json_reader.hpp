#pragma once

// The strict JSON pull reader. It walks one text from front to back and hands out values as
// the caller asks for them, so records can be read straight into their structs in one pass.
//
// Rules: whitespace is space, tab, line feed and carriage return only; containers nest at most
// 127 deep; strings must be well-formed UTF-8 without raw control characters; numbers without
// fraction or exponent stay integers when they fit 64 bits. Every error carries the line and
// the byte column (both from 1) where reading stopped; after an error the reader must not be
// used further.
//
// Typed readers check the JSON type against what the caller expects and word their errors as
// "invalid type: <found>, expected <what>" / "invalid value: <found>, expected <what>".
//
// Object walk:  begin_object(...) then, while next_key() gives a key, read (or skip_value())
//               its value; the ':' is taken by that value read; then end_object().
// Array walk:   begin_array(...) then, while next_element() is true, read one value; then
//               end_array(), which fails with "trailing characters" if values are left.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/json_error.hpp"
#include "json/json_result.hpp"

namespace tessalin {

// A number as written: a non-negative integer that fits 64 bits, a negative one that fits,
// or a float (fraction, exponent, too many digits for an integer, or -0).
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
};

class JsonReader {
public:
    // Opening the 128th level of arrays and objects fails with "recursion limit exceeded".
    static constexpr int recursion_limit = 128;

    enum class Form { Object, Array };

    explicit JsonReader(std::string_view text);

    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Fails with "trailing characters" unless only whitespace is left.
    JsonResult<void> finish();

    // ---- scalars ----
    JsonResult<std::uint64_t> read_u64();
    JsonResult<std::int64_t> read_i64();
    JsonResult<std::int32_t> read_i32();
    JsonResult<float> read_f32();    // any number, rounded to 32 bits
    JsonResult<double> read_f64();   // any number
    JsonResult<bool> read_bool();
    JsonResult<std::string> read_string();
    JsonResult<JsonNumber> read_number(std::string_view expected);
    // For optional values: consumes a JSON null and returns true; otherwise consumes nothing
    // and returns false, and the caller reads the value itself.
    JsonResult<bool> read_null_if_present();
    // Parses one value of any shape and discards it.
    JsonResult<void> skip_value();
    // Parses one value of any shape into the generic value type; in an object a repeated key
    // keeps its last value.
    JsonResult<nlohmann::json> read_value();

    // ---- containers ----
    // `expected` names the caller's target in type errors, e.g. "struct CfmConfig", "a sequence".
    JsonResult<Form> begin_record(std::string_view expected);  // an object or an array
    JsonResult<void> begin_object(std::string_view expected);
    JsonResult<void> begin_array(std::string_view expected);
    // The next key of the innermost object, or none at its closing brace.
    JsonResult<std::optional<std::string>> next_key();
    // True when the innermost array has another element to read.
    JsonResult<bool> next_element();
    JsonResult<void> end_object();
    JsonResult<void> end_array();
    JsonResult<void> end_record(Form form) { return form == Form::Object ? end_object() : end_array(); }

    // ---- errors ----
    // A data error ("missing field `x`", ...) placed where reading has got to.
    JsonError data_error(std::string description) const;
    // An error that has no position yet, placed where reading has got to; others unchanged.
    JsonError locate(JsonError error) const;
    // An error without position, to be placed later with locate().
    static JsonError unlocated_data_error(std::string description);

private:
    struct Frame {
        bool is_object;
        bool first;
    };

    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    std::optional<unsigned char> next_char();
    void eat_char() { ++index_; }
    std::optional<unsigned char> skip_whitespace();

    JsonError error_here(JsonError::Category category, std::string description) const;
    JsonError error_at_peek(JsonError::Category category, std::string description) const;
    JsonError invalid_type(std::string found, std::string_view expected) const;
    JsonError invalid_value(std::string found, std::string_view expected) const;
    JsonError peek_invalid_type(std::string_view expected);

    JsonResult<void> take_colon();
    JsonResult<void> enter(bool is_object);
    JsonResult<void> parse_ident(std::string_view rest);
    JsonResult<JsonNumber> parse_number(bool positive, bool compute);
    JsonResult<void> parse_string_body(std::string* out);
    JsonResult<void> parse_escape(std::string* out);
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<nlohmann::json> parse_any();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = recursion_limit;
    bool pending_colon_ = false;
    std::vector<Frame> frames_;
};

}  // namespace tessalin
