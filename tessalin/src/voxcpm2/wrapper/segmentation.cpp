#include "voxcpm2/wrapper/segmentation.hpp"

#include "text/white_space.hpp"

namespace tessalin {

namespace {

bool ends_segment(char c) { return c == '\n' || c == '!' || c == '.' || c == '?'; }

}  // namespace

std::vector<std::string> sentence_segments(std::string_view text, std::size_t style_prefix_bytes) {
    std::vector<std::string> segments;
    const auto keep = [&](std::string_view piece) {
        const std::string_view trimmed = trim_unicode_whitespace(piece);
        if (!trimmed.empty()) segments.emplace_back(trimmed);
    };
    // The cut characters are ASCII, and ASCII bytes never occur inside a multi-byte UTF-8
    // character, so a walk over bytes cuts exactly where a walk over characters would.
    std::size_t start = 0;
    for (std::size_t at = style_prefix_bytes; at < text.size(); ++at) {
        if (!ends_segment(text[at])) continue;
        keep(text.substr(start, at + 1 - start));
        start = at + 1;
    }
    if (start < text.size()) keep(text.substr(start));
    return segments;
}

}  // namespace tessalin
