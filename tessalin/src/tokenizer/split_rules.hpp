#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/onig_regex.hpp"

namespace tessalin {

// What happens to the matched parts of a text when it is split at a pattern's matches.
enum class SplitBehavior {
    Removed,             // matches are dropped
    Isolated,            // every match is a piece of its own
    MergedWithPrevious,  // a match joins the piece before it
    MergedWithNext,      // a match joins the piece after it
    Contiguous,          // neighbouring matches form one piece
};

// One piece of text on its way through pre-tokenization. `at_origin` is true while the piece
// begins where the encoded text began.
struct PreToken {
    std::string text;
    bool at_origin = false;
};

// Splits `text` at `matches` (sorted, non-overlapping, non-empty byte ranges). With `invert`
// the parts between the matches count as the matches. Returns the byte ranges of the pieces
// that remain, empty pieces left out.
std::vector<ByteRange> split_ranges(std::string_view text, const std::vector<ByteRange>& matches,
                                    SplitBehavior behavior, bool invert);

// Replaces `piece` by its sub-pieces at `ranges`, appending them to `out`.
void append_sub_pieces(const PreToken& piece, const std::vector<ByteRange>& ranges, std::vector<PreToken>& out);

}  // namespace tessalin
