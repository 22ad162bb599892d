#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/voxcpm_error.hpp"
#include "tokenizer/token.hpp"

namespace tessalin {

// The byte-pair-encoding model of tokenizer.json: a vocabulary, ranked merges, and the rules
// for characters that the vocabulary lacks (byte fallback tokens "<0xE4>", an unknown token).
class BpeModel {
public:
    static Result<BpeModel> from_json(const nlohmann::json& model);

    BpeModel(BpeModel&&) noexcept;
    BpeModel& operator=(BpeModel&&) noexcept;
    ~BpeModel();

    // Appends the tokens of one pre-tokenized word. Fails only when a character has to become
    // the unknown token and that token is not in the vocabulary.
    Result<void> tokenize(std::string_view word, std::vector<Token>& out) const;

    std::optional<std::uint32_t> token_to_id(std::string_view text) const;
    // Calls `visit` with every vocabulary text.
    void for_each_token(const std::function<void(std::string_view)>& visit) const;

private:
    struct Merge {
        std::uint32_t rank;
        std::uint32_t new_id;
    };
    struct WordCache;

    BpeModel();
    Result<void> merge_word(std::string_view word, std::vector<std::uint32_t>& ids) const;
    void apply_merges(std::vector<std::uint32_t>& ids) const;
    static std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
        return (static_cast<std::uint64_t>(left) << 32) | right;
    }

    std::unordered_map<std::string, std::uint32_t, TransparentStringHash, std::equal_to<>> vocab_;
    std::vector<const std::string*> texts_by_id_;  // points at the keys of vocab_
    std::unordered_map<std::uint64_t, Merge> merges_;
    std::optional<std::string> unk_token_;
    std::optional<std::uint32_t> unk_id_;
    std::string continuing_subword_prefix_;
    std::string end_of_word_suffix_;
    bool fuse_unk_ = false;
    bool byte_fallback_ = false;
    bool ignore_merges_ = false;
    std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
    std::unique_ptr<WordCache> cache_;
};

}  // namespace tessalin
