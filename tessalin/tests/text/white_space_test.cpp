// The White_Space property, trimming and the strict character reads under them.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text/utf8_char.hpp"
#include "text/white_space.hpp"

namespace tessalin {
namespace {

TEST(UnicodeWhiteSpace, HoldsExactlyTheListedCharacters) {
    const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                         0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Neighbours of the listed ranges, and look-alikes without the property (zero width space,
    // byte order mark, Mongolian vowel separator).
    const std::vector<char32_t> other = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                         0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                                         0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    for (char32_t c : white) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : other) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeWhiteSpace, TrimsBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\x0D", "x"},
        {"\u3000\u00A0calm\u2028\u205F", "calm"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is no white space
        {"", ""},
        {" \u3000\u0085 ", ""},
        {"\xC2\x85", ""},                 // U+0085 in its two-byte form
        {" \x85 ", "\x85"},               // a stray continuation byte is not U+0085
        {"\xE3\x80 x", "\xE3\x80 x"},     // a cut-off U+3000 is not white space
        {"  \xFF", "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
    }
}

TEST(UnicodeWhiteSpace, WhiteSpaceOnlyTexts) {
    EXPECT_TRUE(is_white_space_only(""));
    EXPECT_TRUE(is_white_space_only(" \t\u2028\u3000\u00A0"));
    EXPECT_FALSE(is_white_space_only(" x "));
    EXPECT_FALSE(is_white_space_only("\xC2"));
    EXPECT_FALSE(is_white_space_only("\x85"));
}

TEST(Utf8CharAt, ReadsWellFormedCharactersAndStepsOverOtherBytes) {
    struct Case {
        std::string_view text;
        char32_t value;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\u00E9", U'\u00E9', 2},
        {"\u20AC", U'\u20AC', 3},
        {"\U0001D11E", U'\U0001D11E', 4},
        {"\xFF", U'\uFFFD', 1},
        {"\xC0\xAF", U'\uFFFD', 1},          // overlong '/'
        {"\xED\xA0\x80", U'\uFFFD', 1},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", U'\uFFFD', 1},  // above U+10FFFF
        {"\xE2\x82", U'\uFFFD', 1},          // cut off
    };
    for (const Case& c : cases) {
        const Utf8Char read = utf8_char_at(c.text, 0);
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.length, c.length);
    }
}

}  // namespace
}  // namespace tessalin
