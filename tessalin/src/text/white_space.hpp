#pragma once

// The Unicode White_Space property, which is what "white space" means wherever this system
// trims or splits text: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.

#include <string_view>

namespace tessalin {

bool is_unicode_whitespace(char32_t c);

// The text without its leading and trailing white space. Bytes that are not well-formed
// UTF-8 are not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text` is empty or made only of white space.
bool is_white_space_only(std::string_view text);

}  // namespace tessalin
