#include "error/quoted_literal.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

TEST(QuotedLiteral, EscapesLikeADebugString) {
    // The case with the embedded NUL is built with an explicit length of 9, because a string built
    // from the C literal would stop at the zero byte.
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"plain text", "\"plain text\""},
        {R"(C:\voices\a.wav)", R"("C:\\voices\\a.wav")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {std::string("t\tr\rn\nz\0!", 9), R"("t\tr\rn\nz\0!")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
        {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space
        {"\xff", R"("\u{fffd}")"},
        {"it's", "\"it's\""},
        {"e\xcc\x81", "\"e\xcc\x81\""},  // a combining acute accent stays by default
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.literal) << c.literal;
}

TEST(QuotedLiteral, EscapesGraphemeExtendingCharactersWhenAsked) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"e\xcc\x81", R"("e\u{301}")"},                               // combining acute accent
        {"\xe0\xa4\x95\xe0\xa5\x8d", "\"\xe0\xa4\x95\\u{94d}\""},       // a letter, then its virama
        {"\xe2\x83\x9d", R"("\u{20dd}")"},                            // combining enclosing circle
        {"\xef\xb8\x8f", R"("\u{fe0f}")"},                            // variation selector 16
        {"Clone\t\"x\"\\", R"("Clone\t\"x\"\\")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                           // precomposed: unchanged
        {"\x01", R"("\u{1}")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_literal(c.text, ExtendingCharacters::Escaped), c.literal) << c.literal;
    }
}

}  // namespace
}  // namespace tessalin
