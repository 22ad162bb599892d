#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/onig_regex.hpp"

namespace tessalin {

// The pattern of a Replace normalizer or a Split pre-tokenizer: {"String": text} matches the
// text literally, {"Regex": pattern} is an Oniguruma pattern.
class TextPattern {
public:
    static Result<TextPattern> from_json(const nlohmann::json& value, std::string_view owner);
    static TextPattern literal(std::string text) { return TextPattern(std::move(text), std::nullopt); }
    static Result<TextPattern> regex(std::string_view pattern);

    // Every non-empty, non-overlapping match, left to right.
    std::vector<ByteRange> find_all(std::string_view text) const;

private:
    TextPattern(std::string literal, std::optional<OnigRegex> regex)
        : literal_(std::move(literal)), regex_(std::move(regex)) {}

    std::string literal_;
    std::optional<OnigRegex> regex_;
};

}  // namespace tessalin
