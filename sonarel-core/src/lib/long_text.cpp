#include "lib/long_text.hpp"

#include "text/utf8_char.hpp"
#include "text/white_space.hpp"

namespace sonarel {

namespace {

using tessalin::is_unicode_whitespace;
using tessalin::utf8_char_at;

bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\n' || c == U'\u2026' || c == U'\u3002' ||
           c == U'\uFF01' || c == U'\uFF1F';
}

// Adds `text` to `piece`, after a space when the piece has something already.
void join(std::string& piece, std::string_view text) {
    if (!piece.empty()) piece += ' ';
    piece += text;
}

// True when `piece` cannot take `text` behind a joining space.
bool overflows(const std::string& piece, std::string_view text) {
    return !piece.empty() && piece.size() + 1 + text.size() > long_text_chunk_bytes;
}

// The longest start of `word` that fits a chunk and ends on a character boundary.
std::size_t fitting_head(std::string_view word) {
    std::size_t end = 0;
    while (end < word.size()) {
        const std::size_t next = end + utf8_char_at(word, end).length;
        if (next > long_text_chunk_bytes) break;
        end = next;
    }
    return end;
}

// Appends the chunks of a sentence longer than a chunk: its words packed as sentences are.
void append_sentence_pieces(std::string_view sentence, std::vector<std::string>& chunks) {
    std::string piece;
    for (std::size_t at = 0; at < sentence.size();) {
        const tessalin::Utf8Char c = utf8_char_at(sentence, at);
        if (is_unicode_whitespace(c.value)) {
            at += c.length;
            continue;
        }
        const std::size_t start = at;
        while (at < sentence.size()) {
            const tessalin::Utf8Char w = utf8_char_at(sentence, at);
            if (is_unicode_whitespace(w.value)) break;
            at += w.length;
        }
        std::string_view word = sentence.substr(start, at - start);

        if (overflows(piece, word)) {
            chunks.push_back(std::move(piece));
            piece.clear();
        }
        if (word.size() <= long_text_chunk_bytes) {
            join(piece, word);
            continue;
        }
        // The piece is empty here: nothing fits beside an over-long word.
        while (word.size() > long_text_chunk_bytes) {
            const std::size_t head = fitting_head(word);
            chunks.emplace_back(word.substr(0, head));
            word.remove_prefix(head);
        }
        piece = word;
    }
    if (!piece.empty()) chunks.push_back(std::move(piece));
}

}  // namespace

std::vector<std::string_view> long_text_sentences(std::string_view text) {
    std::vector<std::string_view> sentences;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const tessalin::Utf8Char c = utf8_char_at(text, at);
        at += c.length;
        if (!is_sentence_end(c.value)) continue;
        if (at == text.size() || is_unicode_whitespace(utf8_char_at(text, at).value)) {
            sentences.push_back(text.substr(start, at - start));
            start = at;
        }
    }
    if (start < text.size()) sentences.push_back(text.substr(start));
    return sentences;
}

std::vector<std::string> long_text_chunks(std::string_view text) {
    std::vector<std::string> chunks;
    std::string chunk;
    for (const std::string_view sentence : long_text_sentences(text)) {
        const std::string_view trimmed = tessalin::trim_unicode_whitespace(sentence);
        if (trimmed.empty()) continue;
        if (overflows(chunk, trimmed)) {
            chunks.push_back(std::move(chunk));
            chunk.clear();
        }
        if (trimmed.size() <= long_text_chunk_bytes) {
            join(chunk, trimmed);
        } else {
            // The chunk is empty here: nothing fits beside an over-long sentence.
            append_sentence_pieces(trimmed, chunks);
        }
    }
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
    return chunks;
}

}  // namespace sonarel
