#pragma once

// How a long text is cut into chunks that are synthesized one after another.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonarel {

// The most bytes of UTF-8 one chunk holds.
inline constexpr std::size_t long_text_chunk_bytes = 1200;

// The sentences of `text`, in order, together covering all of it. A sentence ends after '.',
// '!', '?', a line feed, U+2026 (ellipsis), U+3002 (ideographic full stop), U+FF01 or U+FF1F
// (fullwidth '!' and '?') when white space or the end of the text follows; the white space
// then starts the next sentence. After anything else ('Stop!"', '2.5') the sentence goes on.
std::vector<std::string_view> long_text_sentences(std::string_view text);

// The chunks of `text`: its sentences, trimmed of white space (empty ones dropped), joined by
// single spaces into chunks of at most long_text_chunk_bytes. A sentence too long for a chunk
// is cut at white space into chunks of its own (the next sentence starts a new chunk); a word
// too long for a chunk is cut at the last character boundary that fits.
std::vector<std::string> long_text_chunks(std::string_view text);

}  // namespace sonarel
