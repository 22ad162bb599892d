/*
 * A text pattern is either a literal string or a compiled Oniguruma regex. When regex_ is set it
 * takes priority and literal_ is left empty. find_all gives non-overlapping matches from left to
 * right in both cases.
 */
#include "tokenizer/text_pattern.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer_json.hpp"

namespace tessalin {

Result<TextPattern> TextPattern::regex(std::string_view pattern) {
    auto compiled = OnigRegex::compile(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    return TextPattern(std::string(), std::move(*compiled));
}

Result<TextPattern> TextPattern::from_json(const nlohmann::json& value, std::string_view owner) {
    // The object must hold exactly one key, and that key decides the kind of pattern.
    if (!value.is_object() || value.size() != 1)
        return std::unexpected(VoxCpmError::tokenizer(
            fmt::format("invalid pattern in {}: expected {{\"String\": ...}} or {{\"Regex\": ...}}", owner)));
    const auto entry = value.begin();
    const std::string& kind = entry.key();
    const nlohmann::json& text = entry.value();
    if (!text.is_string()) return std::unexpected(tokenizer_json::type_error(kind, owner, "a string"));
    // The String text is matched byte for byte and is never compiled, so regex metacharacters in
    // it are not special.
    if (kind == "String") return literal(text.get<std::string>());
    if (kind == "Regex") return regex(text.get<std::string>());
    return std::unexpected(tokenizer_json::unsupported(fmt::format("pattern kind `{}` in {}", kind, owner)));
}

std::vector<ByteRange> TextPattern::find_all(std::string_view text) const {
    if (regex_) return regex_->find_all(text);
    std::vector<ByteRange> matches;
    // An empty literal yields no matches; otherwise the loop would find a match at the same offset
    // forever.
    if (literal_.empty()) return matches;
    for (std::size_t at = text.find(literal_); at != std::string_view::npos; at = text.find(literal_, at)) {
        matches.emplace_back(at, at + literal_.size());
        // The search resumes after the match, so matches never overlap. For example, "aa" in "aaa"
        // matches only at [0,2).
        at += literal_.size();
    }
    return matches;
}

}  // namespace tessalin
