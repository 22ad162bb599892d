#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessalin {

// Byte length of the UTF-8 character that starts with `lead` (1 for stray bytes).
inline std::size_t utf8_char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Decodes the character at text[at] of well-formed UTF-8 and advances `at` past it.
char32_t utf8_next(std::string_view text, std::size_t& at);

// Decodes the last character that ends at text[end) and moves `end` to its first byte.
char32_t utf8_prev(std::string_view text, std::size_t& end);

// Appends the UTF-8 form of `c`.
void utf8_append(std::string& out, char32_t c);

// Number of characters (Unicode scalar values) of well-formed UTF-8.
std::size_t utf8_char_count(std::string_view text);

// Letters, marks, digits and connector punctuation: the characters a word is made of.
bool is_word_char(char32_t c);

}  // namespace tessalin
