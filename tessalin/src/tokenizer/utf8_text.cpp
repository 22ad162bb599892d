/*
 * Provides UTF-8 helpers for the tokenizer: forward and backward decoding, encoding, character
 * counting, and word-character tests, which use ICU properties above ASCII.
 */
#include "tokenizer/utf8_text.hpp"

#include <unicode/uchar.h>

namespace tessalin {

// A stray byte, or a lead byte whose sequence would run past the end, is returned as its own value
// and consumes one byte. Continuation bytes are not checked. The mask keeps the lead's payload
// bits; for lead 0xE4, n is 3 and 0x7F >> 3 = 0x0F keeps four bits.
char32_t utf8_next(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t n = utf8_char_length(lead);
    if (n == 1 || at + n > text.size()) {
        ++at;
        return lead;
    }
    char32_t c = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += n;
    return c;
}

// Requires end > 0. It steps back over at most three continuation bytes, then decodes forward from
// there. For "é" (C3 A9) with end 2, start moves to 0, U+00E9 is returned and end becomes 0.
char32_t utf8_prev(std::string_view text, std::size_t& end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t at = start;
    const char32_t c = utf8_next(text, at);
    end = start;
    return c;
}

// The branch is chosen by code point range. For example, U+4E2D is below 0x10000, so it takes
// three bytes: E4 B8 AD.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Counts every byte that is not a continuation byte (10xxxxxx), that is, the lead bytes.
std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

// ASCII uses the \w set. Above ASCII, a character counts if it is ICU Alphabetic, a decimal digit,
// a mark (M) or connector punctuation (Pc).
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(c)) ||
           (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_M_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace tessalin
