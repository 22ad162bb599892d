/*
 * Tests a parser that turns text into an nlohmann::json value, or into an error with a message,
 * line, column and category, and a writer that prints a value compactly with its keys sorted. The
 * parser keeps three number kinds apart, decodes string escapes, rejects bytes that are not UTF-8,
 * limits nesting depth and keeps the last of any repeated key. The writer chooses between plain
 * and exponent form for floats and escapes strings. Round-trip cases tie the two together: what is
 * written parses back to the same value.
 */
#include "json/json_value.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

using nlohmann::json;

// Wraps `inner` in `levels` opening and closing brackets, e.g. nested(2, "1") is "[[1]]".
std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ParseJsonValue, MalformedTextsReportDescriptionAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \t", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xC2\xA0{}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e999", "number out of range at line 1 column 8"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {nested(128, ""), "recursion limit exceeded at line 1 column 128"},
        {"{\"a\":" + nested(127, "") + "}", "recursion limit exceeded at line 1 column 132"},
    };
    for (const Case& c : cases) {
        const auto result = parse_json_value(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().message(), c.message) << c.text;
    }
}

TEST(ParseJsonValue, EveryProperPrefixOfADocumentFails) {
    const std::string text = R"({"a": [1, -2.5e-3, true, false, null, "x\u00e9\uD83D\uDE00\n"], "b": {"c": {}}, "d": []})";
    ASSERT_TRUE(parse_json_value(text).has_value());
    for (std::size_t n = 0; n < text.size(); ++n) {
        const auto result = parse_json_value(text.substr(0, n));
        ASSERT_FALSE(result.has_value()) << text.substr(0, n);
        EXPECT_EQ(result.error().line(), 1u);
        EXPECT_LE(result.error().column(), n) << text.substr(0, n);
    }
}

TEST(ParseJsonValue, ErrorCategories) {
    EXPECT_EQ(parse_json_value("[").error().category(), JsonError::Category::Eof);
    EXPECT_EQ(parse_json_value("x").error().category(), JsonError::Category::Syntax);
}

// Non-negative integers up to the u64 maximum are unsigned and negative ones down to the i64
// minimum are signed. Anything beyond those, or with a fraction or exponent, is a float. An
// exponent too small for a double becomes 0.0 rather than an error.
TEST(ParseJsonValue, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        json::value_t type;
        json value;
    };
    const Case cases[] = {
        {"0", json::value_t::number_unsigned, json(std::uint64_t{0})},
        {"7", json::value_t::number_unsigned, json(std::uint64_t{7})},
        {"18446744073709551615", json::value_t::number_unsigned, json(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", json::value_t::number_float, json(18446744073709551616.0)},
        {"-1", json::value_t::number_integer, json(std::int64_t{-1})},
        {"-9223372036854775808", json::value_t::number_integer, json(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", json::value_t::number_float, json(-9223372036854775809.0)},
        {"1.0", json::value_t::number_float, json(1.0)},
        {"1e2", json::value_t::number_float, json(100.0)},
        {"2.5E-3", json::value_t::number_float, json(0.0025)},
        {"1e-400", json::value_t::number_float, json(0.0)},
        {"0.1", json::value_t::number_float, json(0.1)},
    };
    for (const Case& c : cases) {
        const auto result = parse_json_value(c.text);
        ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().message();
        EXPECT_EQ(result->type(), c.type) << c.text;
        EXPECT_EQ(*result, c.value) << c.text;
    }
    // "-0" becomes a float so the sign survives; written back it gives "-0.0".
    const auto negative_zero = parse_json_value("-0");
    ASSERT_TRUE(negative_zero.has_value());
    ASSERT_TRUE(negative_zero->is_number_float());
    EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(ParseJsonValue, StringsDecodeEscapesAndKeepUtf8) {
    // After the closed string a second value follows, so this text is refused as trailing
    // characters.
    const auto result = parse_json_value(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\uD83D\uDE00" )" "\xC3\xA9");
    EXPECT_FALSE(result.has_value());  // the second value is trailing
    const auto value = parse_json_value(" \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\uD83D\\uDE00\xC3\xA9\" ");
    ASSERT_TRUE(value.has_value()) << value.error().message();
    // A surrogate pair escape becomes one four-byte UTF-8 character, and raw UTF-8 in the text is
    // kept as it stands.
    EXPECT_EQ(value->get<std::string>(), "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(ParseJsonValue, ObjectsAndArrays) {
    const auto value = parse_json_value("\r\n{\"b\": [1, true, null, \"x\"], \"a\": {}, \"b\": [false]}\t");
    ASSERT_TRUE(value.has_value()) << value.error().message();
    // Leading and trailing whitespace is allowed, and the second "b" replaces the first.
    EXPECT_EQ(*value, json::parse(R"({"a":{},"b":[false]})"));  // the repeated key keeps its last value
    EXPECT_EQ(*parse_json_value("[]"), json::array());
}

TEST(ParseJsonValue, NestingLimit) {
    // 127 arrays around a scalar are the deepest nesting that parses.
    EXPECT_TRUE(parse_json_value(nested(127, "1")).has_value());
    EXPECT_FALSE(parse_json_value(nested(128, "1")).has_value());
    // The limit counts the enclosing object too: 126 arrays inside one object still read.
    EXPECT_TRUE(parse_json_value("{\"id\":" + nested(126, "") + "}").has_value());
}

// Keys sort by byte value, so "Alpha" comes before "alpha". The sort reaches into objects held in
// arrays.
TEST(WriteJsonCompact, SortsKeysAtEveryDepth) {
    json value = json::object();
    value["zeta"] = 1;
    value["Alpha"] = json::object({{"y", 1}, {"b", json::array({json::object({{"n", 1}, {"m", 2}})})}});
    value["alpha"] = nullptr;
    value["\xC3\xA9"] = true;  // bytes above ASCII sort after every ASCII key
    EXPECT_EQ(write_json_compact(value),
              "{\"Alpha\":{\"b\":[{\"m\":2,\"n\":1}],\"y\":1},\"alpha\":null,\"zeta\":1,\"\xC3\xA9\":true}");
}

TEST(WriteJsonCompact, StringEscapes) {
    const std::string text = std::string("\"\\/\b\f\n\r\t") + '\0' + "\x01\x1f\x7f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(write_json_compact(json(text)),
              "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
    // Bytes that are not UTF-8 never reach the output as such.
    EXPECT_EQ(write_json_compact(json(std::string("a\xFF" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

// Integers print as integers. A float always shows a fraction or an exponent, so it reads back as
// a float: plain decimals from 1e-5 up to 1e15, exponent form outside that range with the shortest
// digits that round-trip. NaN and infinity have no JSON form and become null.
TEST(WriteJsonCompact, Numbers) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(std::int64_t{-32700}), "-32700"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(1.0), "1.0"},
        {json(100.0), "100.0"},
        {json(0.0), "0.0"},
        {json(-0.0), "-0.0"},
        {json(0.1), "0.1"},
        {json(-2.5), "-2.5"},
        {json(123456.789), "123456.789"},
        {json(1e15), "1000000000000000.0"},
        {json(1e16), "1e16"},
        {json(1.5e300), "1.5e300"},
        {json(0.0001), "0.0001"},
        {json(0.00001), "0.00001"},
        {json(1e-6), "1e-6"},
        {json(1.5e-7), "1.5e-7"},
        {json(5e-324), "5e-324"},
        {json(1.7976931348623157e308), "1.7976931348623157e308"},
        {json(18446744073709551616.0), "1.8446744073709552e19"},
        {json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {json(std::numeric_limits<double>::infinity()), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_json_compact(c.value), c.text);
}

// Only the parsed form is written, so the original spacing, number spelling, escapes and repeated
// keys do not survive, e.g. "1e2" comes back as "100.0".
TEST(WriteJsonCompact, ReadValuesAreWrittenFromTheirParsedForm) {
    const char* cases[][2] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"( [ 1 , "x" ] )", R"([1,"x"])"},
        {"1.0", "1.0"},
        {"7", "7"},
        {"1e2", "100.0"},
        {"-0", "-0.0"},
        {R"("\u0041\/")", R"("A/")"},
        {R"({"id":1,"id":2})", R"({"id":2})"},
        {R"({"k":{"z":[{"b":0,"a":-1}],"a":1.25}})", R"({"k":{"a":1.25,"z":[{"a":-1,"b":0}]}})"},
    };
    for (const auto& c : cases) {
        const auto value = parse_json_value(c[0]);
        ASSERT_TRUE(value.has_value()) << c[0];
        EXPECT_EQ(write_json_compact(*value), c[1]) << c[0];
    }
}

// The written text for each double, including very small and very large ones, parses back to the
// identical double.
TEST(WriteJsonCompact, FloatsReadBackExactly) {
    const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 6.02214076e23, 9007199254740993.0, 1e-5, 123e20};
    for (double v : values) {
        const auto back = parse_json_value(write_json_compact(json(v)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->get<double>(), v) << write_json_compact(json(v));
    }
}

}  // namespace
}  // namespace tessalin
