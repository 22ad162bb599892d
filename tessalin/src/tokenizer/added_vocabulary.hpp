#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/voxcpm_error.hpp"
#include "tokenizer/token.hpp"

namespace tessalin {

class Normalizer;

// One entry of tokenizer.json's "added_tokens".
struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
    bool special = false;
};

// A stretch of text between added tokens, or one added token (with any blanks it strips).
struct AddedSegment {
    std::size_t begin = 0;
    std::size_t end = 0;
    const AddedToken* token = nullptr;  // null for plain text
};

// The added tokens and the matching of them inside a text. Tokens marked `normalized` are
// looked for in normalized text, in their normalized form; the others in the text as given.
class AddedVocabulary {
public:
    AddedVocabulary() = default;
    AddedVocabulary(const AddedVocabulary&) = delete;  // the matchers point into tokens_
    AddedVocabulary& operator=(const AddedVocabulary&) = delete;
    AddedVocabulary(AddedVocabulary&&) noexcept = default;
    AddedVocabulary& operator=(AddedVocabulary&&) noexcept = default;

    // `normalizer` (may be null) gives the normalized form of `normalized` tokens.
    static Result<AddedVocabulary> from_json(const nlohmann::json& tokens, const Normalizer* normalizer);

    // Splits `text` at the leftmost-longest matches of the tokens of one kind.
    std::vector<AddedSegment> split(std::string_view text, bool normalized_text) const;

    const std::vector<AddedToken>& tokens() const { return tokens_; }
    std::optional<std::uint32_t> token_to_id(std::string_view text) const;

private:
    struct Pattern {
        std::string text;
        const AddedToken* token;
    };
    struct Matcher {
        // Patterns by first byte, longest first.
        std::array<std::vector<Pattern>, 256> by_first_byte;
        bool empty = true;
    };

    static void build(Matcher& matcher, std::vector<Pattern> patterns);
    static std::vector<AddedSegment> split_with(const Matcher& matcher, std::string_view text);

    std::vector<AddedToken> tokens_;
    std::unordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> ids_;
    Matcher raw_;
    Matcher normalized_;
};

}  // namespace tessalin
