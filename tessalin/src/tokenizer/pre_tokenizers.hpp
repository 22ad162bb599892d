#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/voxcpm_error.hpp"
#include "tokenizer/split_rules.hpp"

namespace tessalin {

// One pre-tokenization rule of tokenizer.json: it splits (and may rewrite) the pieces of a
// normalized text into the words that the model encodes one by one.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<PreToken>& pieces) const = 0;
};

// Builds the rule that a tokenizer.json "pre_tokenizer" object describes (Sequence, Metaspace,
// ByteLevel, Split, Digits, Whitespace, WhitespaceSplit, Punctuation, BertPreTokenizer). Other
// types fail as unsupported.
Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const nlohmann::json& value);

// The byte-level alphabet: byte b stands for the character table[b] (printable bytes stand for
// themselves, the others for characters from U+0100 on), as UTF-8 text.
const std::array<std::string, 256>& byte_level_alphabet();

// The word-splitting pattern of byte-level tokenizers.
inline constexpr const char* byte_level_pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace tessalin
