#pragma once

#include <cstddef>
#include <string_view>

namespace tessalin {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tessalin
