#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "tokenizer/added_vocabulary.hpp"
#include "tokenizer/bpe_model.hpp"
#include "tokenizer/token.hpp"

namespace tessalin {

class Normalizer;
class PreTokenizer;

// A tokenizer read from the tokenizer.json format: added tokens, normalizer, pre-tokenizer and
// a BPE model. It encodes text without special tokens around it (special tokens written in
// the text are still recognised). Components the file names that this reader does not know
// fail the load as "unsupported ..." rather than being skipped.
class Tokenizer {
public:
    // Reads the text of a tokenizer.json file. Errors are Tokenizer errors: the JSON reader's
    // message for malformed JSON, a description of the fault otherwise.
    static Result<Tokenizer> from_json_text(std::string_view text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The tokens of `text` (well-formed UTF-8) in order.
    Result<std::vector<Token>> encode(std::string_view text) const;

    // Added tokens first, then the model's vocabulary.
    std::optional<std::uint32_t> token_to_id(std::string_view text) const;

    // Calls `visit` with every text of the vocabulary: the model's, then the added tokens'.
    void for_each_vocabulary_text(const std::function<void(std::string_view)>& visit) const;

private:
    Tokenizer(BpeModel model, AddedVocabulary added, std::unique_ptr<Normalizer> normalizer,
              std::unique_ptr<PreTokenizer> pre_tokenizer);

    Result<void> encode_plain(std::string_view text, bool at_origin, std::vector<Token>& out) const;

    BpeModel model_;
    AddedVocabulary added_;
    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PreTokenizer> pre_tokenizer_;
};

}  // namespace tessalin
