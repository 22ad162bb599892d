#pragma once

#include <cstddef>
#include <string_view>

namespace tessalin {

// One character read from UTF-8 text.
struct Utf8Char {
    char32_t value = 0;
    std::size_t length = 0;  // bytes, at least 1
};

// The character that starts at text[at] (at < text.size()). A byte that does not start a
// well-formed sequence reads as U+FFFD with length 1, so it is never taken for white space or
// punctuation and stepping always moves on.
Utf8Char utf8_char_at(std::string_view text, std::size_t at);

}  // namespace tessalin
