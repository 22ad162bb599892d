/*
 * Decodes the single UTF-8 character at a byte offset into its code point and its byte length.
 */
#include "text/utf8_char.hpp"

#include "json/utf8.hpp"

namespace tessalin {

Utf8Char utf8_char_at(std::string_view text, std::size_t at) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return {U'\uFFFD', 1};
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    switch (length) {
        case 1: return {byte(0), 1};
        // The lead byte keeps its payload bits (5, 4 or 3) and each continuation byte its low 6;
        // for example C3 A9 gives 0x03 << 6 | 0x29 = U+00E9.
        case 2: return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
        case 3: return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
        default:
            return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
    }
}

}  // namespace tessalin
