/*
 * Cuts a piece of text into byte ranges at given matches. tile first covers the whole text with
 * alternating gap and match parts. split_ranges then keeps, drops or merges those parts according
 * to the SplitBehavior and removes empty ranges. append_sub_pieces turns the ranges into
 * PreTokens.
 */
#include "tokenizer/split_rules.hpp"

#include <algorithm>

namespace tessalin {

namespace {

// A part of the text, where is_match is already flipped by invert.
struct Part {
    ByteRange range;
    bool is_match;
};

// The matches must be sorted and non-overlapping, because previous only moves forward. For "a,b"
// with a match at [1,2), the parts are "a" (gap), "," (match) and "b" (gap). Together the parts
// cover every byte exactly once.
std::vector<Part> tile(std::string_view text, const std::vector<ByteRange>& matches, bool invert) {
    std::vector<Part> parts;
    parts.reserve(matches.size() * 2 + 1);
    std::size_t previous = 0;
    for (const auto& match : matches) {
        if (match.first > previous) parts.push_back({{previous, match.first}, invert});
        parts.push_back({match, !invert});
        previous = match.second;
    }
    if (previous < text.size()) parts.push_back({{previous, text.size()}, invert});
    return parts;
}

}  // namespace

std::vector<ByteRange> split_ranges(std::string_view text, const std::vector<ByteRange>& matches,
                                    SplitBehavior behavior, bool invert) {
    const std::vector<Part> parts = tile(text, matches, invert);
    std::vector<ByteRange> pieces;
    pieces.reserve(parts.size());
    switch (behavior) {
        case SplitBehavior::Removed:
            for (const auto& part : parts)
                if (!part.is_match) pieces.push_back(part.range);
            break;
        case SplitBehavior::Isolated:
            for (const auto& part : parts) pieces.push_back(part.range);
            break;
        case SplitBehavior::Contiguous: {
            bool previous_match = false;
            for (const auto& part : parts) {
                // A match is merged only into a piece that ended with a match. A gap always starts
                // a new piece.
                if (part.is_match && previous_match && !pieces.empty())
                    pieces.back().second = part.range.second;
                else
                    pieces.push_back(part.range);
                previous_match = part.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithPrevious: {
            bool previous_match = false;
            for (const auto& part : parts) {
                // A match joins the gap before it, so "a,b" gives "a," and "b". A leading match,
                // or a match that follows another match, stays a piece of its own.
                if (part.is_match && !previous_match && !pieces.empty())
                    pieces.back().second = part.range.second;
                else
                    pieces.push_back(part.range);
                previous_match = part.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            bool previous_match = false;
            // The parts are walked backwards so that a match can extend the piece after it, and
            // the result is reversed back afterwards. So "a,b" gives "a" and ",b".
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
                if (it->is_match && !previous_match && !pieces.empty())
                    pieces.back().first = it->range.first;
                else
                    pieces.push_back(it->range);
                previous_match = it->is_match;
            }
            std::reverse(pieces.begin(), pieces.end());
            break;
        }
    }
    // Any zero-length range is dropped, so no empty PreToken is ever created.
    std::erase_if(pieces, [](const ByteRange& r) { return r.first == r.second; });
    return pieces;
}

void append_sub_pieces(const PreToken& piece, const std::vector<ByteRange>& ranges, std::vector<PreToken>& out) {
    for (const auto& range : ranges)
        out.push_back({piece.text.substr(range.first, range.second - range.first),
                       piece.at_origin && range.first == 0});
}

}  // namespace tessalin
