/*
 * Reads tokenizer.json's added tokens and finds them inside text. from_json parses each entry,
 * keeps the last entry of any repeated content, fills the content-to-id map and builds two
 * matchers: one over the raw content of tokens not marked normalized, one over the normalized form
 * of the rest. split_with scans a text byte by byte against a matcher, applies the found token's
 * single_word, lstrip and rstrip rules, and cuts the text into plain and token segments. Matchers
 * hold pointers into tokens_, so tokens_ must not change once they are built.
 */
#include "tokenizer/added_vocabulary.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/white_space.hpp"
#include "tokenizer/normalizers.hpp"
#include "tokenizer/tokenizer_json.hpp"
#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

using tokenizer_json::Json;
constexpr std::string_view added_token_owner = "added token";

// Fails on a non-object, a missing or non-string content, an id that is not an unsigned integer
// within 32 bits, a flag of the wrong type, or empty content; absent flags default to false except
// normalized, which defaults to true.
Result<AddedToken> added_token_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(VoxCpmError::tokenizer("an added token is not an object"));
    AddedToken token;
    auto content = tokenizer_json::required_string(value, "content", added_token_owner);
    if (!content) return std::unexpected(content.error());
    token.content = std::move(*content);
    auto id = tokenizer_json::required_field(value, "id", added_token_owner);
    if (!id) return std::unexpected(id.error());
    if (!(*id)->is_number_unsigned() || (*id)->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(tokenizer_json::type_error("id", added_token_owner, "a 32-bit unsigned integer"));
    token.id = static_cast<std::uint32_t>((*id)->get<std::uint64_t>());
    for (auto [key, target, fallback] :
         {std::tuple{"single_word", &token.single_word, false}, std::tuple{"lstrip", &token.lstrip, false},
          std::tuple{"rstrip", &token.rstrip, false}, std::tuple{"normalized", &token.normalized, true},
          std::tuple{"special", &token.special, false}}) {
        auto flag = tokenizer_json::bool_or(value, key, fallback, added_token_owner);
        if (!flag) return std::unexpected(flag.error());
        *target = *flag;
    }
    if (token.content.empty()) return std::unexpected(VoxCpmError::tokenizer("an added token has empty content"));
    return token;
}

// Both helpers look at one character next to a match, the last one before it or the first one
// after it; an empty side counts as no word character.
bool ends_with_word_char(std::string_view text) {
    if (text.empty()) return false;
    std::size_t end = text.size();
    return is_word_char(utf8_prev(text, end));
}

bool starts_with_word_char(std::string_view text) {
    if (text.empty()) return false;
    std::size_t at = 0;
    return is_word_char(utf8_next(text, at));
}

}  // namespace

Result<AddedVocabulary> AddedVocabulary::from_json(const Json& tokens, const Normalizer* normalizer) {
    if (!tokens.is_array()) return std::unexpected(tokenizer_json::type_error("added_tokens", "tokenizer", "an array"));
    AddedVocabulary vocabulary;
    vocabulary.tokens_.reserve(tokens.size());
    for (const auto& value : tokens) {
        auto token = added_token_from_json(value);
        if (!token) return std::unexpected(token.error());
        // A repeated content keeps its last entry.
        std::erase_if(vocabulary.tokens_, [&](const AddedToken& t) { return t.content == token->content; });
        vocabulary.tokens_.push_back(std::move(*token));
    }
    // Built after deduplication, so each content maps to the id of its last entry.
    for (const auto& token : vocabulary.tokens_) vocabulary.ids_.emplace(token.content, token.id);
    std::vector<Pattern> raw;
    std::vector<Pattern> normalized;
    // Pattern pointers go into tokens_, which is not modified after this point; a token whose
    // normalized form is empty gets no pattern and is never found in normalized text.
    for (const auto& token : vocabulary.tokens_) {
        if (!token.normalized) {
            raw.push_back({token.content, &token});
            continue;
        }
        std::string text = token.content;
        if (normalizer != nullptr) normalizer->normalize(text);
        if (!text.empty()) normalized.push_back({std::move(text), &token});
    }
    build(vocabulary.raw_, std::move(raw));
    build(vocabulary.normalized_, std::move(normalized));
    return vocabulary;
}

void AddedVocabulary::build(Matcher& matcher, std::vector<Pattern> patterns) {
    matcher.empty = patterns.empty();
    for (auto& pattern : patterns) {
        // Every pattern is non-empty here: raw contents were checked in added_token_from_json and
        // empty normalized forms were dropped.
        const auto first = static_cast<unsigned char>(pattern.text[0]);
        matcher.by_first_byte[first].push_back(std::move(pattern));
    }
    // The stable sort keeps tokens of equal length in vocabulary order, so the first match found
    // in a bucket is the longest one starting at that byte.
    for (auto& list : matcher.by_first_byte)
        std::stable_sort(list.begin(), list.end(),
                         [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view text) const {
    const auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::vector<AddedSegment> AddedVocabulary::split(std::string_view text, bool normalized_text) const {
    return split_with(normalized_text ? normalized_ : raw_, text);
}

std::vector<AddedSegment> AddedVocabulary::split_with(const Matcher& matcher, std::string_view text) {
    std::vector<AddedSegment> segments;
    if (matcher.empty) {
        if (!text.empty()) segments.push_back({0, text.size(), nullptr});
        return segments;
    }
    std::size_t done = 0;  // end of the last segment
    std::size_t at = 0;
    while (at < text.size()) {
        const Pattern* found = nullptr;
        for (const auto& pattern : matcher.by_first_byte[static_cast<unsigned char>(text[at])]) {
            if (text.compare(at, pattern.text.size(), pattern.text) == 0) {
                found = &pattern;
                break;
            }
        }
        if (found == nullptr) {
            ++at;
            continue;
        }
        std::size_t start = at;
        std::size_t stop = at + found->text.size();
        const AddedToken& token = *found->token;
        // A single_word token touching a word character on either side is not used; the scan jumps
        // past the whole match, so no other token starting inside it is tried.
        if (token.single_word &&
            (ends_with_word_char(text.substr(0, start)) || starts_with_word_char(text.substr(stop)))) {
            at = stop;
            continue;
        }
        if (token.lstrip) {
            // Stripping never reaches back past the previous segment's end, so a blank already
            // taken by an earlier rstrip token is not taken again.
            while (start > done) {
                std::size_t before = start;
                if (!is_unicode_whitespace(utf8_prev(text, before))) break;
                start = before;
            }
        }
        if (token.rstrip) {
            while (stop < text.size()) {
                std::size_t after = stop;
                if (!is_unicode_whitespace(utf8_next(text, after))) break;
                stop = after;
            }
        }
        // Example: "a<s> b" with an rstrip "<s>" gives [0,1) plain, [1,5) the token with its
        // trailing space, and [5,6) plain.
        if (start > done) segments.push_back({done, start, nullptr});
        segments.push_back({start, stop, &token});
        done = stop;
        at = stop;
    }
    // Text after the last token becomes a final plain segment; an empty text gives no segments.
    if (done < text.size()) segments.push_back({done, text.size(), nullptr});
    return segments;
}

}  // namespace tessalin
