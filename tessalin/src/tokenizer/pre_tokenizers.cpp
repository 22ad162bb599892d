/*
 * Turns the pre_tokenizer object of tokenizer.json into a PreTokenizer. Each variant rewrites the
 * vector of pieces in place, and most of them do it by finding pattern matches in every piece,
 * converting them to byte ranges with split_ranges, and copying the sub-pieces with
 * append_sub_pieces, which keeps at_origin only on a sub-piece that starts at byte 0. Sequence
 * runs its steps in order, each on the output of the one before. The JSON readers check each field
 * and return the first error they meet.
 */
#include "tokenizer/pre_tokenizers.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/text_pattern.hpp"
#include "tokenizer/tokenizer_json.hpp"
#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

using tokenizer_json::Json;

// Splits every piece at the matches of one pattern.
class PatternSplit final : public PreTokenizer {
public:
    PatternSplit(TextPattern pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    // Every input piece is replaced by its sub-pieces in the same order, and a piece with nothing
    // left after the split simply disappears.
    void pre_tokenize(std::vector<PreToken>& pieces) const override {
        std::vector<PreToken> out;
        out.reserve(pieces.size());
        for (const auto& piece : pieces)
            append_sub_pieces(piece, split_ranges(piece.text, pattern_.find_all(piece.text), behavior_, invert_), out);
        pieces = std::move(out);
    }

private:
    TextPattern pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    // Order matters because each step sees the pieces left by the previous step; with no steps the
    // pieces are unchanged.
    void pre_tokenize(std::vector<PreToken>& pieces) const override {
        for (const auto& step : steps_) step->pre_tokenize(pieces);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Where the replacement character is put in front of a piece: every piece, no piece, or only the
// piece with at_origin set.
enum class PrependScheme { Always, Never, First };

// SentencePiece-style words: blanks become the replacement character, which may also be put in
// front of a piece, and each word starts at a replacement character.
class MetaspacePreTokenizer final : public PreTokenizer {
public:
    MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
    void pre_tokenize(std::vector<PreToken>& pieces) const override {
        std::vector<PreToken> out;
        out.reserve(pieces.size());
        for (auto& piece : pieces) {
            std::string text;
            text.reserve(piece.text.size() + replacement_.size());
            // Only the ASCII space byte is replaced; tabs, newlines and other blanks stay as they
            // are.
            for (const char c : piece.text) {
                if (c == ' ')
                    text += replacement_;
                else
                    text += c;
            }
            const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && piece.at_origin);
            // The check stops a second replacement being added to a piece that already begins with
            // one.
            if (prepend && !text.starts_with(replacement_)) text.insert(0, replacement_);
            PreToken rewritten{std::move(text), piece.at_origin};
            // Splitting with MergedWithNext joins each replacement character to the text after it.
            // With replacement R and scheme Always, "hi there" becomes "RhiRthere" and then the
            // pieces "Rhi" and "Rthere".
            if (split_) {
                const TextPattern marker = TextPattern::literal(replacement_);
                append_sub_pieces(rewritten,
                                  split_ranges(rewritten.text, marker.find_all(rewritten.text),
                                               SplitBehavior::MergedWithNext, false),
                                  out);
            } else if (!rewritten.text.empty()) {
                out.push_back(std::move(rewritten));
            }
        }
        pieces = std::move(out);
    }

private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

// GPT-2 style: optional leading blank, optional word split, then every byte becomes a
// printable character of the byte-level alphabet.
class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    ByteLevelPreTokenizer(bool add_prefix_space, std::optional<TextPattern> words)
        : add_prefix_space_(add_prefix_space), words_(std::move(words)) {}
    void pre_tokenize(std::vector<PreToken>& pieces) const override {
        const auto& alphabet = byte_level_alphabet();
        std::vector<PreToken> split;
        split.reserve(pieces.size());
        for (auto& piece : pieces) {
            // The space is added to each piece that does not start with one, and an empty piece
            // becomes " ".
            if (add_prefix_space_ && !piece.text.starts_with(" ")) piece.text.insert(piece.text.begin(), ' ');
            // Isolated keeps both the matches and the gaps between them, so no bytes are lost.
            // Splitting runs before the byte mapping so that the pattern sees the original text.
            if (words_)
                append_sub_pieces(piece, split_ranges(piece.text, words_->find_all(piece.text), SplitBehavior::Isolated, false),
                                  split);
            else if (!piece.text.empty())
                split.push_back(std::move(piece));
        }
        for (auto& piece : split) {
            std::string mapped;
            // Every alphabet entry encodes a code point below U+0800, so it takes at most two
            // UTF-8 bytes, and twice the input size is enough.
            mapped.reserve(piece.text.size() * 2);
            for (const char c : piece.text) mapped += alphabet[static_cast<unsigned char>(c)];
            piece.text = std::move(mapped);
        }
        pieces = std::move(split);
    }

private:
    bool add_prefix_space_;
    std::optional<TextPattern> words_;
};

// The name is matched with exact case. A missing field gives `fallback`, and any other name fails
// as unsupported.
Result<SplitBehavior> behavior_from_json(const Json& value, std::string_view owner, SplitBehavior fallback) {
    auto name = tokenizer_json::optional_string(value, "behavior", owner);
    if (!name) return std::unexpected(name.error());
    if (!*name) return fallback;
    if (**name == "Removed") return SplitBehavior::Removed;
    if (**name == "Isolated") return SplitBehavior::Isolated;
    if (**name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (**name == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (**name == "Contiguous") return SplitBehavior::Contiguous;
    return std::unexpected(tokenizer_json::unsupported(fmt::format("split behavior `{}` in {}", **name, owner)));
}

// Compiles a fixed pattern into a PatternSplit and passes on any compile error.
Result<std::unique_ptr<PreTokenizer>> regex_split(const char* pattern, SplitBehavior behavior, bool invert) {
    auto compiled = TextPattern::regex(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    return std::make_unique<PatternSplit>(std::move(*compiled), behavior, invert);
}

// ASCII punctuation and symbols, and Unicode punctuation.
constexpr const char* punctuation_pattern = R"([\p{P}!-/:-@\[-`{-~])";

// Reads the Metaspace fields. The replacement defaults to the marker given below and must be
// exactly one UTF-8 character. split defaults to true. prepend_scheme wins over add_prefix_space,
// and add_prefix_space is read only when prepend_scheme is absent; true gives Always and false
// gives Never. With neither field the scheme is Always.
Result<std::unique_ptr<PreTokenizer>> metaspace_from_json(const Json& value, const std::string& owner) {
    auto replacement = tokenizer_json::optional_string(value, "replacement", owner);
    if (!replacement) return std::unexpected(replacement.error());
    std::string marker = replacement->value_or("\xE2\x96\x81");
    if (utf8_char_count(marker) != 1)
        return std::unexpected(VoxCpmError::tokenizer("the replacement of the Metaspace pre-tokenizer must be one character"));
    auto split = tokenizer_json::bool_or(value, "split", true, owner);
    if (!split) return std::unexpected(split.error());
    PrependScheme scheme = PrependScheme::Always;
    auto scheme_name = tokenizer_json::optional_string(value, "prepend_scheme", owner);
    if (!scheme_name) return std::unexpected(scheme_name.error());
    if (*scheme_name) {
        if (**scheme_name == "always")
            scheme = PrependScheme::Always;
        else if (**scheme_name == "never")
            scheme = PrependScheme::Never;
        else if (**scheme_name == "first")
            scheme = PrependScheme::First;
        else
            return std::unexpected(tokenizer_json::unsupported(fmt::format("prepend scheme `{}` in {}", **scheme_name, owner)));
    } else {
        auto add_prefix_space = tokenizer_json::bool_or(value, "add_prefix_space", true, owner);
        if (!add_prefix_space) return std::unexpected(add_prefix_space.error());
        scheme = *add_prefix_space ? PrependScheme::Always : PrependScheme::Never;
    }
    return std::make_unique<MetaspacePreTokenizer>(std::move(marker), scheme, *split);
}

}  // namespace

const std::array<std::string, 256>& byte_level_alphabet() {
    // The static local is built a single time, with thread-safe initialization. Bytes outside the
    // printable ranges take code points 256, 257 and so on in byte order. For example, byte 0
    // gives U+0100, byte 32 gives U+0120, byte 127 gives U+0121, and byte 173 gives U+0143. Byte
    // 65 maps to itself. In total 68 bytes are remapped.
    static const std::array<std::string, 256> alphabet = [] {
        std::array<std::string, 256> table;
        char32_t next_extra = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            utf8_append(table[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next_extra++);
        }
        return table;
    }();
    return alphabet;
}

Result<std::unique_ptr<PreTokenizer>> pre_tokenizer_from_json(const Json& value) {
    auto type = tokenizer_json::component_type(value, "pre-tokenizer");
    if (!type) return std::unexpected(type.error());
    // owner names the component in error messages, for example "Metaspace pre-tokenizer".
    const std::string owner = *type + " pre-tokenizer";

    if (*type == "Sequence") {
        auto list = tokenizer_json::required_field(value, "pretokenizers", owner);
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array()) return std::unexpected(tokenizer_json::type_error("pretokenizers", owner, "an array"));
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        // Nested objects are built recursively, and the first step that fails makes the whole
        // Sequence fail.
        for (const auto& item : **list) {
            auto step = pre_tokenizer_from_json(item);
            if (!step) return std::unexpected(step.error());
            steps.push_back(std::move(*step));
        }
        return std::make_unique<SequencePreTokenizer>(std::move(steps));
    }
    if (*type == "Metaspace") return metaspace_from_json(value, owner);
    if (*type == "ByteLevel") {
        // Both add_prefix_space and use_regex default to true. With use_regex false no word split
        // happens, and each piece is only prefixed and mapped.
        auto add_prefix_space = tokenizer_json::bool_or(value, "add_prefix_space", true, owner);
        if (!add_prefix_space) return std::unexpected(add_prefix_space.error());
        auto use_regex = tokenizer_json::bool_or(value, "use_regex", true, owner);
        if (!use_regex) return std::unexpected(use_regex.error());
        std::optional<TextPattern> words;
        if (*use_regex) {
            auto compiled = TextPattern::regex(byte_level_pattern);
            if (!compiled) return std::unexpected(compiled.error());
            words = std::move(*compiled);
        }
        return std::make_unique<ByteLevelPreTokenizer>(*add_prefix_space, std::move(words));
    }
    if (*type == "Split") {
        auto pattern_json = tokenizer_json::required_field(value, "pattern", owner);
        if (!pattern_json) return std::unexpected(pattern_json.error());
        auto pattern = TextPattern::from_json(**pattern_json, owner);
        if (!pattern) return std::unexpected(pattern.error());
        auto behavior = behavior_from_json(value, owner, SplitBehavior::Isolated);
        if (!behavior) return std::unexpected(behavior.error());
        // Split needs an explicit behavior, whereas Punctuation below falls back to Isolated. The
        // pattern and the behavior value are checked first, so their errors are reported before a
        // missing behavior.
        if (tokenizer_json::optional_field(value, "behavior") == nullptr)
            return std::unexpected(VoxCpmError::tokenizer("missing field `behavior` in " + owner));
        auto invert = tokenizer_json::bool_or(value, "invert", false, owner);
        if (!invert) return std::unexpected(invert.error());
        return std::make_unique<PatternSplit>(std::move(*pattern), *behavior, *invert);
    }
    if (*type == "Digits") {
        auto individual = tokenizer_json::bool_or(value, "individual_digits", false, owner);
        if (!individual) return std::unexpected(individual.error());
        // Take the text "a12b". With individual_digits it gives "a", "1", "2" and "b". Without it,
        // Contiguous merges the neighbouring digit matches into "a", "12" and "b".
        return regex_split(R"(\p{N})", *individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous, false);
    }
    // The pattern matches runs of word characters and runs of other non-blank characters. invert
    // makes the gaps between them count as matches, and Removed then drops those gaps. For
    // example, "hi, you" gives "hi", "," and "you".
    if (*type == "Whitespace") return regex_split(R"(\w+|[^\w\s]+)", SplitBehavior::Removed, true);
    if (*type == "WhitespaceSplit") return regex_split(R"(\s+)", SplitBehavior::Removed, false);
    if (*type == "Punctuation") {
        auto behavior = behavior_from_json(value, owner, SplitBehavior::Isolated);
        if (!behavior) return std::unexpected(behavior.error());
        return regex_split(punctuation_pattern, *behavior, false);
    }
    // Blanks are removed first, and then punctuation in the remaining pieces is split into pieces
    // of its own.
    if (*type == "BertPreTokenizer") {
        auto blanks = regex_split(R"(\s+)", SplitBehavior::Removed, false);
        if (!blanks) return std::unexpected(blanks.error());
        auto marks = regex_split(punctuation_pattern, SplitBehavior::Isolated, false);
        if (!marks) return std::unexpected(marks.error());
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        steps.push_back(std::move(*blanks));
        steps.push_back(std::move(*marks));
        return std::make_unique<SequencePreTokenizer>(std::move(steps));
    }
    return std::unexpected(tokenizer_json::unsupported(fmt::format("pre-tokenizer type `{}`", *type)));
}

}  // namespace tessalin
