/*
 * Runs the BPE model and added-token matching of Tokenizer end to end. Each test builds a
 * tokenizer JSON document with the fixture helpers, sets the few fields under test, loads it
 * through `load` and compares `test::token_texts` on a sample text with the expected token
 * strings. Most tests are tables of cases, so one test covers several file settings with a fresh
 * tokenizer per case. Because `load` requires every document to load, an expected failure can only
 * appear as the single "error: " text that `token_texts` gives for an encoding error.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tokenizer/tokenizer.hpp"
#include "tokenizer_fixture.hpp"

namespace tessalin {
namespace {

using Texts = std::vector<std::string>;

// Throws (and so fails the test) when the document does not load.
Tokenizer load(const nlohmann::json& doc) {
    auto tokenizer = Tokenizer::from_json_text(doc.dump());
    // The expectation records the load error's message first, so a failing case names its cause
    // before `value()` throws.
    EXPECT_TRUE(tokenizer) << tokenizer.error().message();
    return std::move(tokenizer).value();
}

// Builds the array form `["left", "right"]` of a merge; the other file form is the single string
// "left right".
nlohmann::json pair(const char* left, const char* right) { return nlohmann::json::array({left, right}); }

// Rank is the merge's position in the list. With "a b", "b c", "ab c" on "abc", rank 0 joins a+b,
// then "ab c" gives "abc". With "b c" first, b+c joins first, and since no merge pairs "a" with
// "bc" the result stays "a", "bc".
TEST(BpeModel, MergesApplyByRankInBothFileForms) {
    const Texts vocab = {"a", "b", "c", "ab", "bc", "abc", "d", "abcd"};
    struct Case {
        nlohmann::json merges;
        std::string text;
        Texts tokens;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::array({"a b", "b c", "ab c"}), "abc", {"abc"}},
        {nlohmann::json::array({"b c", "a b", "ab c"}), "abc", {"a", "bc"}},
        {nlohmann::json::array({pair("a", "b"), pair("b", "c"), pair("ab", "c")}), "abc", {"abc"}},
        {nlohmann::json::array({pair("b", "c"), pair("a", "b"), pair("ab", "c")}), "abc", {"a", "bc"}},
        // Equal pairs merge left to right.
        {nlohmann::json::array({"a b"}), "ababab", {"ab", "ab", "ab"}},
        {nlohmann::json::array({"a b", "ab c", "abc d"}), "abcdabc", {"abcd", "abc"}},
        {nlohmann::json::array(), "abc", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const Tokenizer tokenizer = load(test::bpe_document(vocab, c.merges));
        EXPECT_EQ(test::token_texts(tokenizer, c.text), c.tokens) << c.merges.dump() << " " << c.text;
    }
}

// "中" has all three byte tokens, so byte fallback spells it as them. "国" does not, so it becomes
// `<unk>` per character, or one `<unk>` per run when `fuse_unk` is set. Without an unknown token
// ("null"), unknown text is dropped. An unknown token missing from the vocabulary loads but fails
// when encoding.
TEST(BpeModel, ByteFallbackAndUnknownTokens) {
    // "中" is E4 B8 AD in UTF-8.
    const Texts vocab = {"<unk>", "a", "<0xE4>", "<0xB8>", "<0xAD>"};
    struct Case {
        bool byte_fallback;
        nlohmann::json unk_token;
        bool fuse_unk;
        std::string text;
        Texts tokens;
    };
    const std::vector<Case> cases = {
        {true, "<unk>", false, "a\u4E2Da", {"a", "<0xE4>", "<0xB8>", "<0xAD>", "a"}},
        // "国" (E5 9B BD) has no byte tokens: unknown.
        {true, "<unk>", false, "\u56FD\u56FDa", {"<unk>", "<unk>", "a"}},
        {true, "<unk>", true, "\u56FD\u56FDa\u56FD", {"<unk>", "a", "<unk>"}},
        {false, "<unk>", true, "\u4E2Dxa", {"<unk>", "a"}},
        {false, nullptr, false, "x\u4E2Da", {"a"}},
        {false, "<missing>", false, "xa", {"error: Tokenizer error: unknown token `<missing>` is not in the vocabulary"}},
    };
    for (const auto& c : cases) {
        auto doc = test::bpe_document(vocab, nlohmann::json::array());
        doc["model"]["byte_fallback"] = c.byte_fallback;
        doc["model"]["unk_token"] = c.unk_token;
        doc["model"]["fuse_unk"] = c.fuse_unk;
        const Tokenizer tokenizer = load(doc);
        EXPECT_EQ(test::token_texts(tokenizer, c.text), c.tokens) << c.text;
    }
}

// With the "##" prefix, every character after a word's first starts as "##b", "##c", so "##b ##c"
// and then "a ##bc" build "abc". With the "</w>" suffix the last character carries it: "ab" gives
// a, b</w>, merged to "ab</w>". Under `ignore_merges` a word found whole in the vocabulary is used
// as is, before any merging.
TEST(BpeModel, SubwordPrefixSuffixAndIgnoreMerges) {
    {
        auto doc = test::bpe_document({"a", "##b", "##c", "##bc", "abc"}, nlohmann::json::array({"##b ##c", "a ##bc"}));
        doc["model"]["continuing_subword_prefix"] = "##";
        EXPECT_EQ(test::token_texts(load(doc), "abc"), Texts{"abc"});
    }
    {
        auto doc = test::bpe_document({"a", "b", "b</w>", "ab</w>"}, nlohmann::json::array({"a b</w>"}));
        doc["model"]["end_of_word_suffix"] = "</w>";
        EXPECT_EQ(test::token_texts(load(doc), "ab"), Texts{"ab</w>"});
        EXPECT_EQ(test::token_texts(load(doc), "ba"), Texts{"b"});  // "a</w>" is unknown, dropped
    }
    for (const bool ignore_merges : {false, true}) {
        auto doc = test::bpe_document({"a", "b", "c", "abc"}, nlohmann::json::array());
        doc["model"]["ignore_merges"] = ignore_merges;
        EXPECT_EQ(test::token_texts(load(doc), "abc"), (ignore_merges ? Texts{"abc"} : Texts{"a", "b", "c"}));
    }
}

// The Split pre-tokenizer isolates each space. "aab" merges only its second and third characters
// ("a", "ab"), so a cached result for "ab" must not leak into other words.
TEST(BpeModel, RepeatedWordsGiveTheSameTokens) {
    // The second and later occurrences come from the word cache.
    const Tokenizer tokenizer = load([] {
        auto doc = test::bpe_document({"a", "b", " ", "ab"}, nlohmann::json::array({"a b"}));
        doc["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Isolated"}};
        return doc;
    }());
    EXPECT_EQ(test::token_texts(tokenizer, "ab ab aab ab"),
              (Texts{"ab", " ", "ab", " ", "a", "ab", " ", "ab"}));
}

// "<m>" (id 9) is not in the vocabulary, so only the added-token match yields it. `lstrip` and
// `rstrip` absorb all white space on their side, so the two spaces vanish.
TEST(AddedTokens, MatchBeforeNormalizationWithTheirStripRules) {
    const Texts vocab = {" ", "a", "b", "x", "A"};
    struct Case {
        const char* flag;  // the one flag set on the token
        std::string text;
        Texts tokens;
    };
    const std::vector<Case> cases = {
        {nullptr, "a <m> b", {"a", " ", "<m>", " ", "b"}},
        {"lstrip", "a  <m> b", {"a", "<m>", " ", "b"}},
        {"rstrip", "a <m>  b", {"a", " ", "<m>", "b"}},
        // Only whole-word "<m>" match; the others fall apart into "<", "m", ">", which the
        // vocabulary lacks, so they vanish.
        {"single_word", "<m> x<m> <m>x <m>", {"<m>", " ", "x", " ", "x", " ", "<m>"}},
    };
    for (const auto& c : cases) {
        auto token = test::added_token("<m>", 9);
        if (c.flag != nullptr) token[c.flag] = true;
        auto doc = test::bpe_document(vocab, nlohmann::json::array());
        doc["added_tokens"] = nlohmann::json::array({token});
        const Tokenizer tokenizer = load(doc);
        EXPECT_EQ(test::token_texts(tokenizer, c.text), c.tokens) << (c.flag ? c.flag : "none");
    }
}

// Vocabulary ids are positions, so "q" keeps 2 while the added "Q" has 10. Lowercasing turns the
// input into text where "Q" matches both "Q" and "q"; each match yields the added token's own
// content "Q".
TEST(AddedTokens, NormalizedTokensMatchInNormalizedText) {
    auto doc = test::bpe_document({"a", "x", "q"}, nlohmann::json::array());
    doc["normalizer"] = {{"type", "Lowercase"}};
    doc["added_tokens"] = {test::added_token("Q", 10, false, true), test::added_token("X", 11, true, false)};
    const Tokenizer tokenizer = load(doc);
    // "Q" is looked for as "q" after lowercasing; "X" only as written, before it.
    EXPECT_EQ(test::token_texts(tokenizer, "aQqXx"), (Texts{"a", "Q", "Q", "X", "x"}));
    EXPECT_EQ(tokenizer.token_to_id("Q"), 10u);
    EXPECT_EQ(tokenizer.token_to_id("q"), 2u);
}

// In "<s><s><s>" the longer "<s><s>" is taken first, leaving one "<s>". Added tokens match with no
// white space around them, and a lone "<" falls back to the vocabulary.
TEST(AddedTokens, LongestMatchWinsAndSpecialTokensMatchInsideText) {
    auto doc = test::bpe_document({"a", "<"}, nlohmann::json::array());
    doc["added_tokens"] = {test::added_token("<s>", 1), test::added_token("<s><s>", 2), test::added_token("</s>", 3)};
    const Tokenizer tokenizer = load(doc);
    EXPECT_EQ(test::token_texts(tokenizer, "a<s><s><s>a</s><"), (Texts{"a", "<s><s>", "<s>", "a", "</s>", "<"}));
}

}  // namespace
}  // namespace tessalin
