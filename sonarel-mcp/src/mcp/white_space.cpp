/*
 * Checks text one UTF-8 sequence at a time: the library gives each sequence's length, decode turns
 * those bytes into a code point, and the code point is tested against the White_Space set.
 */
#include "mcp/white_space.hpp"

#include <cstdint>

#include "json/utf8.hpp"

namespace sonarel::mcp {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::uint32_t decode(std::string_view sequence) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 1: return byte(0);
        // For example, 0xC2 0xA0 gives ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0x80 | 0x20 = 0xA0,
        // which is in the set.
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

}  // namespace

bool is_white_space_only(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = tessalin::utf8_sequence_length(text, at);
        // A zero length would never advance the loop, so it ends the check as not white space.
        // Empty text skips the loop and gives true.
        if (length == 0 || !is_white_space(decode(text.substr(at, length)))) return false;
        at += length;
    }
    return true;
}

}  // namespace sonarel::mcp
