#pragma once

#include <string_view>

namespace sonarel::mcp {

// True when `text` is empty or made only of characters with the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not well-formed UTF-8 are not white space.
bool is_white_space_only(std::string_view text);

}  // namespace sonarel::mcp
