#pragma once

// How the model driver cuts a text into sentence segments for batched generation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin {

// Cuts `text` right after every line feed, '!', '.' and '?' (whatever follows them), trims
// each piece of Unicode white space and keeps the pieces that are not empty, in text order.
// The first `style_prefix_bytes` bytes hold the parenthesised style prefix ("(calm)"): no cut
// is made inside them, so the whole prefix stays with the text up to the first sentence end
// after it instead of being spoken as a sentence of its own.
std::vector<std::string> sentence_segments(std::string_view text, std::size_t style_prefix_bytes);

}  // namespace tessalin
