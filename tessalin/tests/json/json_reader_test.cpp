/*
 * Tests a pull reader that walks JSON text one token at a time: the caller asks for a typed scalar
 * (read_u64, read_i64, read_i32, read_bool, read_string, read_f32, read_f64) or walks a container
 * with begin_object, next_key, skip_value and end_object, or begin_array, next_element and
 * end_array, and then calls finish to require that only whitespace follows. Each call returns an
 * expected-like result whose error message ends in "at line L column C". The cases pin these
 * messages word for word, so a change to the wording or to position counting breaks them.
 */
#include "json/json_reader.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

// Reads one value with `read` and requires the text to end there; returns the error message
// or "ok".
template <class F>
std::string outcome(std::string_view text, F read) {
    JsonReader reader(text);
    auto value = read(reader);
    // A failed read returns at once, so the message is the read's own and finish never runs on a
    // half-read value.
    if (!value) return value.error().message();
    // "ok" needs both a good value and nothing but whitespace after it, so "1 2" would fail here
    // and not in the read.
    if (auto end = reader.finish(); !end) return end.error().message();
    return "ok";
}

// A type mismatch reads "invalid type: <what was found>, expected <target>", and an integer out of
// range reads "invalid value". For a scalar the column is just past the token, e.g. "-1" gives 2.
// For a sequence or map it is the number of characters before the opening bracket, so "  [1]"
// gives 2 and "{}" gives 0.
TEST(JsonReader, TypedReadersCheckTypeAndRange) {
    using Read = std::function<std::string(std::string_view)>;
    const Read u64 = [](std::string_view t) { return outcome(t, [](JsonReader& r) { return r.read_u64(); }); };
    const Read i64 = [](std::string_view t) { return outcome(t, [](JsonReader& r) { return r.read_i64(); }); };
    const Read i32 = [](std::string_view t) { return outcome(t, [](JsonReader& r) { return r.read_i32(); }); };
    const Read boolean = [](std::string_view t) { return outcome(t, [](JsonReader& r) { return r.read_bool(); }); };
    const Read string = [](std::string_view t) { return outcome(t, [](JsonReader& r) { return r.read_string(); }); };
    struct Case {
        const Read* read;
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {&u64, "18446744073709551615", "ok"},
        {&u64, " 0 ", "ok"},
        {&u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {&u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {&u64, "4.0", "invalid type: floating point `4.0`, expected u64 at line 1 column 3"},
        {&u64, "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {&u64, "18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {&u64, "\"abc\"", "invalid type: string \"abc\", expected u64 at line 1 column 5"},
        {&u64, "\"a\\\"b\\n\\u0001\"", "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64 at line 1 column 14"},
        {&u64, "null", "invalid type: null, expected u64 at line 1 column 4"},
        {&u64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {&u64, "  [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
        {&u64, "{}", "invalid type: map, expected u64 at line 1 column 0"},
        {&u64, "nul", "EOF while parsing a value at line 1 column 3"},
        {&u64, "", "EOF while parsing a value at line 1 column 0"},
        {&i64, "-9223372036854775808", "ok"},
        {&i64, "9223372036854775807", "ok"},
        {&i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {&i64, "-9223372036854775809",
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
        {&i64, "2.0", "invalid type: floating point `2.0`, expected i64 at line 1 column 3"},
        {&i32, "2147483647", "ok"},
        {&i32, "-2147483648", "ok"},
        {&i32, "3000000000", "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
        {&i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {&i32, "1e2", "invalid type: floating point `100.0`, expected i32 at line 1 column 3"},
        {&boolean, "false", "ok"},
        {&boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {&boolean, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
        {&boolean, "trux", "expected ident at line 1 column 4"},
        {&string, "\"\"", "ok"},
        {&string, "12", "invalid type: integer `12`, expected a string at line 1 column 2"},
        {&string, "\"ab", "EOF while parsing a string at line 1 column 3"},
    };
    for (const Case& c : cases) EXPECT_EQ((*c.read)(c.text), c.outcome) << c.text;
}

// read_f32 takes integers as well as fractions and exponents, and "3.4028235e38" stays finite as
// the largest float.
TEST(JsonReader, FloatsAcceptEveryNumber) {
    const std::pair<const char*, float> cases[] = {
        {"12", 12.0f},  {"-3", -3.0f},         {"0", 0.0f}, {"1e-6", 1e-6f},
        {"0.1", 0.1f},  {"3.4028235e38", 3.4028235e38f},
    };
    for (const auto& [text, expected] : cases) {
        JsonReader reader(text);
        const auto value = reader.read_f32();
        ASSERT_TRUE(value.has_value()) << text;
        EXPECT_EQ(*value, expected) << text;
    }
    // A literal beyond the float range gives infinity rather than an error, while read_f64 keeps
    // the nearest double of "0.1".
    JsonReader huge("1e300");
    EXPECT_TRUE(std::isinf(*huge.read_f32()));
    JsonReader exact("0.1");
    EXPECT_EQ(*exact.read_f64(), 0.1);
}

// Walks an object, recording each key and skipping its value.
std::string walk_object(std::string_view text, std::vector<std::string>* keys = nullptr) {
    JsonReader reader(text);
    auto r = reader.begin_object("a map");
    if (!r) return r.error().message();
    for (;;) {
        auto key = reader.next_key();
        if (!key) return key.error().message();
        // The key result holds an empty optional once the closing brace is reached, which ends the
        // loop; end_object then consumes that brace.
        if (!*key) break;
        if (keys) keys->push_back(**key);
        if (auto s = reader.skip_value(); !s) return s.error().message();
    }
    if (auto e = reader.end_object(); !e) return e.error().message();
    if (auto f = reader.finish(); !f) return f.error().message();
    return "ok";
}

TEST(JsonReader, ObjectWalkSkipsValuesOfAnyShape) {
    std::vector<std::string> keys;
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string text = "{\"a\":1, \"b\" : {\"x\":[true,false,null,\"s\\u00e9\",-1.5e3,{}]}, \"a\":[], \"d\":" + deep +
                             ", \"\\u0041\":\"\"}";
    EXPECT_EQ(walk_object(text, &keys), "ok");
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "d", "A"}));

    // Errors inside skipped values are still reported with their positions. Text after the closing
    // brace is caught by finish, and a top-level array fails in begin_object with its description,
    // "a map".
    const std::pair<const char*, const char*> failures[] = {
        {"{\"a\":[1,]}", "expected value at line 1 column 9"},
        {"{\"a\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"a\":{\"b\" 1}}", "expected `:` at line 1 column 11"},
        {"{\"a\":{1:1}}", "key must be a string at line 1 column 7"},
        {"{\"a\":[", "EOF while parsing a list at line 1 column 6"},
        {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"a\":01}", "invalid number at line 1 column 7"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& [input, message] : failures) EXPECT_EQ(walk_object(input), message) << input;
}

TEST(JsonReader, ArrayWalkAndSurplusElements) {
    // Reads exactly two u64 elements, as a fixed-size record would.
    const auto read_pair = [](std::string_view text) -> std::string {
        JsonReader reader(text);
        if (auto r = reader.begin_array("a pair"); !r) return r.error().message();
        // next_element must come before each element. A false result means the closing bracket
        // came first, which the helper reports as a short array with the failing index.
        for (int i = 0; i < 2; ++i) {
            auto more = reader.next_element();
            if (!more) return more.error().message();
            if (!*more) return "short at " + std::to_string(i);
            if (auto v = reader.read_u64(); !v) return v.error().message();
        }
        if (auto e = reader.end_array(); !e) return e.error().message();
        return "ok";
    };
    EXPECT_EQ(read_pair("[1, 2]"), "ok");
    EXPECT_EQ(read_pair("[1]"), "short at 1");
    EXPECT_EQ(read_pair("[]"), "short at 0");
    // Surplus elements are not skipped: end_array reports them as trailing characters, and a comma
    // right before the bracket as a trailing comma.
    EXPECT_EQ(read_pair("[1,2,3]"), "trailing characters at line 1 column 6");
    EXPECT_EQ(read_pair("[1,2,]"), "trailing comma at line 1 column 6");
    EXPECT_EQ(read_pair("[1,]"), "trailing comma at line 1 column 4");
    EXPECT_EQ(read_pair("[1 2]"), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(read_pair("[1,2"), "EOF while parsing a list at line 1 column 4");
    EXPECT_EQ(read_pair("{}"), "invalid type: map, expected a pair at line 1 column 0");
}

TEST(JsonReader, NullForOptionalValues) {
    JsonReader reader("[null, 5]");
    ASSERT_TRUE(reader.begin_array("a sequence").has_value());
    ASSERT_TRUE(*reader.next_element());
    // read_null_if_present consumes a null and returns true. On any other value it returns false
    // and leaves that value in place, so read_u64 can still read 5.
    EXPECT_TRUE(*reader.read_null_if_present());
    ASSERT_TRUE(*reader.next_element());
    EXPECT_FALSE(*reader.read_null_if_present());
    EXPECT_EQ(*reader.read_u64(), 5u);
    EXPECT_TRUE(reader.end_array().has_value());
    EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace tessalin
