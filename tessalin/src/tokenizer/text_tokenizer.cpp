/*
 * Loads a tokenizer from a tokenizer.json file and encodes text into 64-bit ids. While loading, it
 * records every vocabulary token made of two or more characters from U+4E00 through U+9FFF. When
 * encoding, a token whose text, with the word markers removed, is one of those tokens is replaced
 * by the ids of its single characters.
 */
#include "tokenizer/text_tokenizer.hpp"


#include <fmt/format.h>

#include "error/io_error.hpp"
#include "json/utf8.hpp"
#include "platform/mapped_file.hpp"
#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

constexpr std::string_view word_marker = "\xE2\x96\x81";  // U+2581

// Read errors are turned into tokenizer errors. Text that is not valid UTF-8 is rejected before it
// reaches the normalizers, which expect well-formed UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::unexpected(VoxCpmError::tokenizer(bytes.error().message()));
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text))
        return std::unexpected(VoxCpmError::tokenizer(
            IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8").message()));
    return text;
}

std::string without_markers(std::string_view token) {
    std::string stripped;
    stripped.reserve(token.size());
    // The text between the markers is copied piece by piece, and the last piece runs to the end.
    // For example, marker+"ab"+marker+"c" gives "abc", and a token without markers comes back
    // unchanged.
    for (std::size_t at = token.find(word_marker), from = 0;; at = token.find(word_marker, from)) {
        stripped.append(token.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + word_marker.size();
    }
    return stripped;
}

}  // namespace

bool is_multi_char_cjk(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<std::uint32_t>(utf8_next(text, at));
        // The unsigned subtraction wraps around for code points below 0x4E00, so this single
        // comparison accepts only U+4E00 through U+9FFF.
        if (c - 0x4E00u >= 0x5200u) return false;
        ++count;
    }
    // Empty text and single characters are not counted.
    return count >= 2;
}

Result<TextTokenizer> TextTokenizer::load(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return from_json_text(*text);
}

Result<TextTokenizer> TextTokenizer::from_json_text(std::string_view text) {
    auto tokenizer = Tokenizer::from_json_text(text);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    TokenSet multi_char_tokens;
    // The vocabulary is scanned once, at load time, so that encode only needs a set lookup.
    tokenizer->for_each_vocabulary_text([&](std::string_view token) {
        if (is_multi_char_cjk(token)) multi_char_tokens.emplace(token);
    });
    return TextTokenizer(std::move(*tokenizer), std::move(multi_char_tokens));
}

Result<std::vector<std::int64_t>> TextTokenizer::encode(std::string_view text) const {
    auto tokens = tokenizer_.encode(text);
    if (!tokens) return std::unexpected(tokens.error());
    std::vector<std::int64_t> ids;
    ids.reserve(tokens->size());
    std::string character;
    for (const auto& token : *tokens) {
        const std::string stripped = without_markers(token.text);
        // The lookup uses the text without its markers, so a token that is a marker followed by
        // two matching characters gives two ids, one for each character, and no id for the marker.
        // If any of those characters has no vocabulary entry, the whole encode fails.
        if (multi_char_tokens_.contains(stripped)) {
            std::size_t at = 0;
            while (at < stripped.size()) {
                const std::size_t start = at;
                utf8_next(stripped, at);
                // character is declared outside the loop and reused, so one buffer serves every
                // character.
                character.assign(stripped, start, at - start);
                const auto id = tokenizer_.token_to_id(character);
                if (!id) return std::unexpected(VoxCpmError::tokenizer(fmt::format("unknown char token: {}", character)));
                ids.push_back(static_cast<std::int64_t>(*id));
            }
            continue;
        }
        // Other tokens are looked up with their markers intact.
        const auto id = tokenizer_.token_to_id(token.text);
        if (!id) return std::unexpected(VoxCpmError::tokenizer(fmt::format("unknown token: {}", token.text)));
        ids.push_back(static_cast<std::int64_t>(*id));
    }
    return ids;
}

}  // namespace tessalin
