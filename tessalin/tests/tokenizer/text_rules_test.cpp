/*
 * Tests, each on its own, the text-processing parts the tokenizer builds from its JSON file.
 * `split_ranges` turns match ranges into pieces under each `SplitBehavior`, and `OnigRegex` finds
 * UTF-8 byte ranges. Normalizers and pre-tokenizers come from their `*_from_json` factories and
 * rewrite text or piece lists in place. The byte-level alphabet gives every byte a character.
 * Normalizer and pre-tokenizer tests are tables: each case holds the JSON rule, the input and the
 * expected result, and a failing case reports its rule.
 */
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer/normalizers.hpp"
#include "tokenizer/onig_regex.hpp"
#include "tokenizer/pre_tokenizers.hpp"
#include "tokenizer/split_rules.hpp"

namespace tessalin {
namespace {

using Texts = std::vector<std::string>;
using Json = nlohmann::json;

// Ranges are half-open byte offsets `[start, stop)`, so the piece length is `stop - start`.
Texts pieces_of(std::string_view text, const std::vector<ByteRange>& ranges) {
    Texts out;
    for (const auto& [start, stop] : ranges) out.emplace_back(text.substr(start, stop - start));
    return out;
}

// The dashes themselves are the matches. Removed drops them, and the empty gap between the
// adjacent dashes at 1 and 2 yields no piece. MergedWithPrevious appends each dash to the piece
// before it, so the second dash of "--" stands alone. Contiguous joins adjacent matches into "--".
// Invert swaps roles: with Removed only the dashes remain. With MergedWithPrevious each letter
// attaches to the dash before it, and "a", which has no preceding dash, stays alone.
TEST(SplitRanges, EveryBehaviorWithAndWithoutInvert) {
    // "-" at 1, 2, 4 and 6 in "a--b-c-", each its own match.
    const std::string text = "a--b-c-";
    const std::vector<ByteRange> dashes = {{1, 2}, {2, 3}, {4, 5}, {6, 7}};
    struct Case {
        SplitBehavior behavior;
        bool invert;
        Texts pieces;
    };
    const std::vector<Case> cases = {
        {SplitBehavior::Removed, false, {"a", "b", "c"}},
        {SplitBehavior::Isolated, false, {"a", "-", "-", "b", "-", "c", "-"}},
        {SplitBehavior::MergedWithPrevious, false, {"a-", "-", "b-", "c-"}},
        {SplitBehavior::MergedWithNext, false, {"a", "-", "-b", "-c", "-"}},
        {SplitBehavior::Contiguous, false, {"a", "--", "b", "-", "c", "-"}},
        {SplitBehavior::Removed, true, {"-", "-", "-", "-"}},
        {SplitBehavior::MergedWithPrevious, true, {"a", "-", "-b", "-c", "-"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pieces_of(text, split_ranges(text, dashes, c.behavior, c.invert)), c.pieces)
            << static_cast<int>(c.behavior) << " invert=" << c.invert;
}

// Offsets count bytes, not characters: "中" spans 3 bytes, so after "a" at 3 the second match is
// [4, 7). Likewise "é" is 2 bytes, placing "xx" at [2, 4). "x*" also matches empty text at every
// other position, and those empty matches are not reported. "日本ab" is 6 + 2 bytes starting at 3,
// so it spans [3, 11). An unclosed group and a reversed class range both fail to compile.
TEST(OnigRegex, MatchesAreByteRangesOfUtf8AndSkipEmptyMatches) {
    auto cjk = OnigRegex::compile("\u4E2D");
    ASSERT_TRUE(cjk);
    EXPECT_EQ(cjk->find_all("\u4E2Da\u4E2D"), (std::vector<ByteRange>{{0, 3}, {4, 7}}));

    auto star = OnigRegex::compile("x*");
    ASSERT_TRUE(star);
    EXPECT_EQ(star->find_all("\u00E9xx\u00E9x"), (std::vector<ByteRange>{{2, 4}, {6, 7}}));

    auto letters = OnigRegex::compile(R"(\p{L}+)");
    ASSERT_TRUE(letters);
    EXPECT_EQ(letters->find_all("12 \u65E5\u672Cab!"), (std::vector<ByteRange>{{3, 11}}));

    EXPECT_FALSE(OnigRegex::compile("(unclosed"));
    EXPECT_FALSE(OnigRegex::compile("[z-a]"));
}

// Prepend leaves empty text empty. A String pattern is literal, so "." removes only dots. Regex
// `\s` and Strip both count U+3000 as white space. Lowercase turns U+0130 into "i" plus U+0307,
// and a word-final capital sigma into the final form U+03C2. NFKC folds the ligature, the
// full-width letter and the circled digit. A Strip without flags still trims both sides. Sequence
// runs its rules in the listed order: strip, then prepend, then lowercase.
TEST(Normalizers, RewriteTextAsTheFileSays) {
    struct Case {
        Json rule;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{{"type", "Prepend"}, {"prepend", "\u2581"}}, "ab", "\u2581ab"},
        {{{"type", "Prepend"}, {"prepend", "\u2581"}}, "", ""},
        {{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}, " a  b ", "\u2581a\u2581\u2581b\u2581"},
        {{{"type", "Replace"}, {"pattern", {{"String", "."}}}, {"content", ""}}, "a.b", "ab"},
        {{{"type", "Replace"}, {"pattern", {{"Regex", R"(\s+)"}}}, {"content", " "}}, "a \t\n b\u3000c", "a b c"},
        {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \t a b \u3000", "a b"},
        {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}}, "  a  ", "  a"},
        {{{"type", "Lowercase"}}, "\u00C0B\u0130 \u039F\u03A3", "\u00E0bi\u0307 \u03BF\u03C2"},
        {{{"type", "NFC"}}, "cafe\u0301", "caf\u00E9"},
        {{{"type", "NFD"}}, "caf\u00E9", "cafe\u0301"},
        {{{"type", "NFKC"}}, "\uFB01 \uFF21\u2460", "fi A1"},
        {{{"type", "Sequence"},
          {"normalizers", {{{"type", "Strip"}}, {{"type", "Prepend"}, {"prepend", "_"}}, {{"type", "Lowercase"}}}}},
         "  AB  ",
         "_ab"},
    };
    for (const auto& c : cases) {
        auto normalizer = normalizer_from_json(c.rule);
        ASSERT_TRUE(normalizer) << c.rule.dump() << ": " << normalizer.error().message();
        std::string text = c.input;
        (*normalizer)->normalize(text);
        EXPECT_EQ(text, c.output) << c.rule.dump();
    }
}

// `at_origin` marks a piece as starting the text, and only the "first" scheme reads it. Metaspace
// turns each blank into the replacement and, with `split`, starts a piece at each one. The legacy
// `add_prefix_space` acts like "always". ByteLevel shows space as U+0120 and newline as U+010A,
// and spells "é" by its two bytes. In the GPT-2 split `\s+(?!\S)` takes only the first of two
// spaces, leaving " you". Digits treats U+0663 as a digit, and Punctuation treats U+3002 as
// punctuation. A Sequence applies its second rule to every piece the first produced.
TEST(PreTokenizers, SplitPiecesAsTheFileSays) {
    const Json gpt2_split = {{"type", "Split"},
                             {"pattern", {{"Regex", R"('s|'t| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"}}},
                             {"behavior", "Isolated"},
                             {"invert", false}};
    struct Case {
        Json rule;
        std::string input;
        bool at_origin;
        Texts pieces;
    };
    const std::vector<Case> cases = {
        {{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}},
         "hi  there", false, {"\u2581hi", "\u2581", "\u2581there"}},
        {{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", false}},
         " hi there", false, {"\u2581hi\u2581there"}},
        {{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "never"}, {"split", true}},
         "hi there", true, {"hi", "\u2581there"}},
        {{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", false}},
         "hi", true, {"\u2581hi"}},
        {{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", false}},
         "hi", false, {"hi"}},
        {{{"type", "Metaspace"}, {"replacement", "_"}, {"add_prefix_space", true}}, "a b", false, {"_a", "_b"}},
        {{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}},
         "Hello world's 42\n", false, {"\u0120Hello", "\u0120world", "'s", "\u012042", "\u010A"}},
        {{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}},
         "\u00E9 x", false, {"\u00C3\u00A9\u0120x"}},
        {gpt2_split, "Hi!!  you 123", false, {"Hi", "!!", " ", " you", " 123"}},
        {{{"type", "Split"}, {"pattern", {{"String", ", "}}}, {"behavior", "Removed"}, {"invert", false}},
         "a, b, , c", false, {"a", "b", "c"}},
        {{{"type", "Split"}, {"pattern", {{"Regex", R"(\d+)"}}}, {"behavior", "Removed"}, {"invert", true}},
         "ab12cd345", false, {"12", "345"}},
        {{{"type", "Digits"}, {"individual_digits", true}}, "a12b", false, {"a", "1", "2", "b"}},
        {{{"type", "Digits"}, {"individual_digits", false}}, "a12b\u0663", false, {"a", "12", "b", "\u0663"}},
        {{{"type", "Whitespace"}}, "Hey  man!! \u4E2D\u6587", false, {"Hey", "man", "!!", "\u4E2D\u6587"}},
        {{{"type", "WhitespaceSplit"}}, " a\tb\u3000c ", false, {"a", "b", "c"}},
        {{{"type", "Punctuation"}, {"behavior", "Isolated"}}, "a,b!?\u3002", false, {"a", ",", "b", "!", "?", "\u3002"}},
        {{{"type", "Punctuation"}, {"behavior", "Contiguous"}}, "a,b!?", false, {"a", ",", "b", "!?"}},
        {{{"type", "Sequence"},
          {"pretokenizers", {{{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}},
         "a1 22", false, {"a", "1", "2", "2"}},
    };
    for (const auto& c : cases) {
        auto pre_tokenizer = pre_tokenizer_from_json(c.rule);
        ASSERT_TRUE(pre_tokenizer) << c.rule.dump() << ": " << pre_tokenizer.error().message();
        // Pieces start as one PreToken holding the whole input, and `pre_tokenize` replaces the
        // list in place.
        std::vector<PreToken> pieces{{c.input, c.at_origin}};
        (*pre_tokenizer)->pre_tokenize(pieces);
        Texts texts;
        for (const auto& piece : pieces) texts.push_back(piece.text);
        EXPECT_EQ(texts, c.pieces) << c.rule.dump() << " on " << c.input;
    }
}

// Printable bytes such as 'A' and 0xFF keep their own character, while space, newline, 0 and 0xAD
// move to code points from U+0100 up. 256 distinct strings mean no two bytes share a character, so
// the mapping can be reversed.
TEST(ByteLevelAlphabet, MapsEveryByteToADistinctPrintableCharacter) {
    const auto& alphabet = byte_level_alphabet();
    EXPECT_EQ(alphabet['A'], "A");
    EXPECT_EQ(alphabet[' '], "\u0120");
    EXPECT_EQ(alphabet['\n'], "\u010A");
    EXPECT_EQ(alphabet[0], "\u0100");
    EXPECT_EQ(alphabet[0xAD], "\u0143");
    EXPECT_EQ(alphabet[0xFF], "\u00FF");
    std::set<std::string> distinct(alphabet.begin(), alphabet.end());
    EXPECT_EQ(distinct.size(), 256u);
}

}  // namespace
}  // namespace tessalin
