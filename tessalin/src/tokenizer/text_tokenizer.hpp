#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "tokenizer/token.hpp"
#include "tokenizer/tokenizer.hpp"

namespace tessalin {

// The model's text tokenizer: the tokenizer read from tokenizer.json, and the vocabulary
// tokens made of two or more CJK unified ideographs (U+4E00..U+9FFF), which encoding splits
// into single characters so that the model sees Chinese one character per id.
class TextTokenizer {
public:
    using TokenSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

    // Reads a tokenizer.json file. Every failure is a Tokenizer error: the I/O error's text
    // for a file that cannot be read or is not UTF-8, the reader's message otherwise.
    static Result<TextTokenizer> load(const std::filesystem::path& path);
    // The same from the file's text.
    static Result<TextTokenizer> from_json_text(std::string_view text);

    // The ids of `text` for the model's text positions: the tokenizer's tokens, with each
    // token of `multi_char_tokens` (after dropping its U+2581 word markers) replaced by the
    // ids of its characters. No special tokens are added.
    Result<std::vector<std::int64_t>> encode(std::string_view text) const;

    const Tokenizer& tokenizer() const { return tokenizer_; }
    const TokenSet& multi_char_tokens() const { return multi_char_tokens_; }

private:
    TextTokenizer(Tokenizer tokenizer, TokenSet multi_char_tokens)
        : tokenizer_(std::move(tokenizer)), multi_char_tokens_(std::move(multi_char_tokens)) {}

    Tokenizer tokenizer_;
    TokenSet multi_char_tokens_;
};

// True for texts of at least two characters, all in U+4E00..U+9FFF.
bool is_multi_char_cjk(std::string_view text);

}  // namespace tessalin
