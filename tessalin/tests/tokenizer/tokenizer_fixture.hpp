#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.hpp"

namespace tessalin::test {

// A tokenizer.json document around a BPE model with the given vocabulary texts (ids in order)
// and merges; callers add or change components before dumping it.
inline nlohmann::json bpe_document(const std::vector<std::string>& vocab, const nlohmann::json& merges) {
    nlohmann::json doc = {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr},
                          {"added_tokens", nlohmann::json::array()}, {"normalizer", nullptr},
                          {"pre_tokenizer", nullptr}, {"post_processor", nullptr}, {"decoder", nullptr}};
    nlohmann::json vocab_json = nlohmann::json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) vocab_json[vocab[i]] = i;
    doc["model"] = {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
                    {"byte_fallback", false}, {"vocab", vocab_json}, {"merges", merges}};
    return doc;
}

inline nlohmann::json added_token(const std::string& content, unsigned id, bool special = true,
                                  bool normalized = false) {
    return {{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
            {"normalized", normalized}, {"special", special}};
}

// The token texts of an encoding, or the error text.
inline std::vector<std::string> token_texts(const Tokenizer& tokenizer, const std::string& text) {
    auto tokens = tokenizer.encode(text);
    if (!tokens) return {"error: " + tokens.error().message()};
    std::vector<std::string> texts;
    for (const auto& token : *tokens) texts.push_back(token.text);
    return texts;
}

}  // namespace tessalin::test
