/*
 * Tests TextTokenizer, the layer over Tokenizer that loads a tokenizer.json from a file or from
 * text. It rejects unreadable or malformed files and any component it does not support with errors
 * of kind `Tokenizer`. On `encode` it returns model ids, giving one id per character for tokens
 * made of two or more CJK unified ideographs. File tests write into a fresh temporary directory.
 * Document tests start from the shared BPE fixture and replace one node through a JSON pointer for
 * each failure case.
 */
#include "tokenizer/text_tokenizer.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tokenizer_fixture.hpp"

namespace tessalin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A directory per instance, named from the test run's random seed plus a process-wide atomic
// counter so instances within one run never collide; the destructor deletes it with all its
// contents.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tessalin-tokenizer-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const auto file = path_ / name;
        // Binary mode writes the bytes untranslated, keeping cases like "\r\n" and invalid UTF-8
        // exact. The temporary stream closes at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Takes `a` by value, so it can append to its own copy and return it.
std::string concat(std::string a, const std::string& b) { return a.append(b); }

// Ids are vocabulary positions (a 0, b 1, ab 2), and the single merge makes "ab" encode as id 2.
std::string small_document() { return test::bpe_document({"a", "b", "ab"}, nlohmann::json::array({"a b"})).dump(); }

TEST(TextTokenizerLoad, ReadsAValidFileWithJsonWhitespaceAround) {
    TempDir dir;
    auto tokenizer = TextTokenizer::load(dir.write("tokenizer.json", " \t\r\n" + small_document() + "\n\r\t "));
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    EXPECT_THAT(*tokenizer->encode("ab"), ElementsAre(2));
}

// Each case checks only the start of the message. A byte order mark is not skipped, so the parser
// finds no value, and two documents back to back count as trailing characters. Invalid UTF-8
// inside a string, empty or blank files, truncation and a missing `model` field each have their
// own message.
TEST(TextTokenizerLoad, FileFaultsAreTokenizerErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // a part of the expected display text
    };
    const std::vector<Case> cases = {
        {"byte order mark", concat("\xEF\xBB\xBF", small_document()), "Tokenizer error: expected value"},
        {"empty file", "", "Tokenizer error: EOF while parsing"},
        {"blank file", " \n", "Tokenizer error: EOF while parsing"},
        {"top-level array", concat(concat("[", small_document()), "]"), "Tokenizer error: invalid type: sequence"},
        {"top-level string", "\"tokenizer\"", "Tokenizer error: invalid type: string"},
        {"text after the value", small_document() + " x", "Tokenizer error: trailing characters"},
        {"a second value", small_document() + small_document(), "Tokenizer error: trailing characters"},
        {"not UTF-8", "{\"a\": \"\xC3\x28\"}", "Tokenizer error: stream did not contain valid UTF-8"},
        {"truncated", small_document().substr(0, 20), "Tokenizer error: EOF while parsing"},
        {"no model", "{\"added_tokens\": []}", "Tokenizer error: missing field `model`"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto tokenizer = TextTokenizer::load(dir.write("tokenizer.json", c.bytes));
        ASSERT_FALSE(tokenizer) << c.name;
        EXPECT_EQ(tokenizer.error().kind(), VoxCpmError::Kind::Tokenizer) << c.name;
        EXPECT_THAT(tokenizer.error().message(), StartsWith(c.message)) << c.name;
    }
}

// The operating system's error text, carrying "(os error ", is wrapped in a Tokenizer error. A
// directory given as the path fails with the same kind.
TEST(TextTokenizerLoad, MissingFileReportsTheIoErrorAsTokenizerError) {
    TempDir dir;
    auto missing = TextTokenizer::load(dir.path() / "tokenizer.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), VoxCpmError::Kind::Tokenizer);
    // The I/O error's own text, without the "I/O error: " of the Io variant.
    EXPECT_THAT(missing.error().message(), StartsWith("Tokenizer error: "));
    EXPECT_THAT(missing.error().message(), HasSubstr("(os error "));
    EXPECT_THAT(missing.error().message(), Not(HasSubstr("I/O error")));

    auto directory = TextTokenizer::load(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), VoxCpmError::Kind::Tokenizer);
}

// Each case replaces or adds one node in an otherwise loadable document, so the expected message
// must come from that node. Settings the tokenizer would otherwise encode differently, such as
// dropout, truncation or padding, fail at load. The same goes for merges naming tokens missing
// from the vocabulary ("c") and merges with a single part.
TEST(TextTokenizerLoad, UnknownComponentsFailInsteadOfEncodingDifferently) {
    struct Case {
        const char* pointer;
        nlohmann::json value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"/model/type", "WordPiece", "unsupported model type `WordPiece`"},
        {"/model/dropout", 0.1, "unsupported BPE dropout"},
        {"/normalizer", {{"type", "BertNormalizer"}}, "unsupported normalizer type `BertNormalizer`"},
        {"/normalizer", {{"type", "Replace"}, {"pattern", {{"Glob", "*"}}}, {"content", ""}},
         "unsupported pattern kind `Glob`"},
        {"/pre_tokenizer", {{"type", "UnicodeScripts"}}, "unsupported pre-tokenizer type `UnicodeScripts`"},
        {"/pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}, {"invert", false}},
         "unsupported split behavior `Sideways`"},
        {"/pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "sometimes"}},
         "unsupported prepend scheme `sometimes`"},
        {"/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
         "invalid regex `(unclosed`"},
        {"/decoder", {{"type", "Telepathy"}}, "unsupported decoder type `Telepathy`"},
        {"/post_processor", {{"type", "Telepathy"}}, "unsupported post-processor type `Telepathy`"},
        {"/truncation", {{"max_length", 4}}, "unsupported `truncation` settings"},
        {"/padding", {{"pad_id", 0}}, "unsupported `padding` settings"},
        {"/model/merges", nlohmann::json::array({"a c"}), "merge token `c` is not in the vocabulary"},
        {"/model/merges", nlohmann::json::array({"a"}), "invalid merge `a`"},
        {"/added_tokens", nlohmann::json::array({nlohmann::json{{"content", "x"}}}), "missing field `id` in added token"},
    };
    for (const auto& c : cases) {
        auto doc = test::bpe_document({"a", "b", "ab"}, nlohmann::json::array({"a b"}));
        doc[nlohmann::json::json_pointer(c.pointer)] = c.value;
        auto tokenizer = TextTokenizer::from_json_text(doc.dump());
        ASSERT_FALSE(tokenizer) << c.pointer << " " << c.value.dump();
        EXPECT_EQ(tokenizer.error().kind(), VoxCpmError::Kind::Tokenizer);
        EXPECT_THAT(tokenizer.error().message(), HasSubstr(c.message)) << c.pointer << " " << c.value.dump();
    }
}

// A decoder Sequence and a TemplateProcessing post-processor load. With its empty `single`
// template the post-processor adds no ids, so "abab" still gives 2, 2.
TEST(TextTokenizerLoad, DecodersAndPostProcessorsOfRealFilesParse) {
    auto doc = test::bpe_document({"a", "b", "ab"}, nlohmann::json::array({"a b"}));
    doc["decoder"] = {{"type", "Sequence"},
                      {"decoders", {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                                    {{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}};
    doc["post_processor"] = {{"type", "TemplateProcessing"}, {"single", nlohmann::json::array()}};
    auto tokenizer = TextTokenizer::from_json_text(doc.dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    EXPECT_THAT(*tokenizer->encode("abab"), ElementsAre(2, 2));
}

// Only tokens made entirely of two or more characters from U+4E00 to U+9FFF qualify. Single
// characters, Latin letters, the word marker, CJK punctuation, code points above the block,
// extension A and extension B all exclude a token. Added tokens count even when absent from the
// vocabulary, and "中国", present as both vocabulary and added token, appears once.
TEST(MultiCharTokens, HoldExactlyTheTokensOfTwoOrMoreUnifiedIdeographs) {
    const std::vector<std::string> vocab = {
        "\u4E2D\u56FD",          // member
        "\u4E2D",                // one character
        "\u4E2Da",               // Latin letter
        "a\u4E2D",               //
        "\u2581\u4E2D\u56FD",    // word marker
        "\u4E00\u9FFF",          // both ends of the block: member
        "\u4E00\uA000",          // just above the block
        "\u3400\u4E00",          // extension A
        "\u4E00\U00020000",      // extension B, four bytes
        "\u4E2D\u3002",          // CJK punctuation
        "\u4E2D\u56FD\u4EBA",    // three characters: member
        "",                      //
        "ab",                    //
    };
    auto doc = test::bpe_document(vocab, nlohmann::json::array());
    doc["added_tokens"] = {test::added_token("\u6C49\u5B57", 50, false), test::added_token("\u4E2D\u56FD", 0)};
    auto tokenizer = TextTokenizer::from_json_text(doc.dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    EXPECT_THAT(tokenizer->multi_char_tokens(),
                UnorderedElementsAre("\u4E2D\u56FD", "\u4E00\u9FFF", "\u4E2D\u56FD\u4EBA", "\u6C49\u5B57"));
}

TEST(MultiCharTokens, EmptyWithoutCjkVocabulary) {
    auto tokenizer = TextTokenizer::from_json_text(small_document());
    ASSERT_TRUE(tokenizer);
    EXPECT_TRUE(tokenizer->multi_char_tokens().empty());
}

// A SentencePiece-style tokenizer: "▁" in front of the text and in place of blanks.
nlohmann::json sentencepiece_document() {
    auto doc = test::bpe_document({"<unk>", "\u2581", "\u4E2D", "\u56FD", "\u4EBA", "a", "\u4E2D\u56FD",
                                   "\u2581\u4E2D\u56FD", "\u4E2Da", "\u2581\u4EBA", "\u3002", "\u4E2D\u3002"},
                                  nlohmann::json::array({"\u4E2D \u56FD", "\u2581 \u4E2D\u56FD", "\u4E2D a",
                                                         "\u2581 \u4EBA", "\u4E2D \u3002"}));
    doc["model"]["unk_token"] = "<unk>";
    doc["normalizer"] = {{"type", "Sequence"},
                         {"normalizers",
                          {{{"type", "Prepend"}, {"prepend", "\u2581"}},
                           {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}};
    return doc;
}

// "▁中国" loses its markers and splits into 中 (2) and 国 (3). A single ideograph such as "▁人" keeps
// id 9, and mixed tokens keep their own ids 8 and 11. " " becomes "▁▁", two ▁ tokens looked up as
// themselves (1), and "z" becomes `<unk>` (0).
TEST(TextTokenizerEncode, SplitsMultiCharCjkTokensIntoCharacters) {
    auto tokenizer = TextTokenizer::from_json_text(sentencepiece_document().dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    struct Case {
        const char* text;
        std::vector<std::string> tokens;  // what the tokenizer itself gives
        std::vector<std::int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"", {}, {}},
        // "▁中国" twice: one id per character, none for the markers, no state between tokens.
        {"\u4E2D\u56FD \u4E2D\u56FD", {"\u2581\u4E2D\u56FD", "\u2581\u4E2D\u56FD"}, {2, 3, 2, 3}},
        // Single ideograph with its marker keeps its own id.
        {"\u4EBA", {"\u2581\u4EBA"}, {9}},
        // Mixed with a Latin letter or CJK punctuation: kept whole.
        {"\u4E2Da", {"\u2581", "\u4E2Da"}, {1, 8}},
        {"\u4E2D\u3002", {"\u2581", "\u4E2D\u3002"}, {1, 11}},
        // Lone markers strip to nothing and are looked up as they are.
        {" ", {"\u2581", "\u2581"}, {1, 1}},
        // Unknown characters become the unknown token.
        {"\u4E2D\u56FDz", {"\u2581\u4E2D\u56FD", "<unk>"}, {2, 3, 0}},
    };
    for (const auto& c : cases) {
        // `tokenizer()` exposes the inner Tokenizer, so the tokens before splitting can be
        // compared with the ids after.
        EXPECT_EQ(test::token_texts(tokenizer->tokenizer(), c.text), c.tokens) << c.text;
        auto ids = tokenizer->encode(c.text);
        ASSERT_TRUE(ids) << c.text << ": " << ids.error().message();
        EXPECT_EQ(*ids, c.ids) << c.text;
    }
}

TEST(TextTokenizerEncode, CharacterWithoutIdFailsNamingIt) {
    // The added token "中国" is a member, but the vocabulary has "国" and not "中".
    auto doc = test::bpe_document({"\u56FD", "x"}, nlohmann::json::array());
    doc["added_tokens"] = nlohmann::json::array({test::added_token("\u4E2D\u56FD", 7, false)});
    auto tokenizer = TextTokenizer::from_json_text(doc.dump());
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    // "中国" matches as added token 7, but splitting it needs an id for 中, which the vocabulary
    // lacks, so encoding fails naming that character.
    auto ids = tokenizer->encode("x\u4E2D\u56FD");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), VoxCpmError::Kind::Tokenizer);
    EXPECT_EQ(ids.error().message(), "Tokenizer error: unknown char token: \u4E2D");
}

TEST(TextTokenizerEncode, InvalidUtf8TextIsATokenizerError) {
    auto tokenizer = TextTokenizer::from_json_text(small_document());
    ASSERT_TRUE(tokenizer);
    // The literal is split after "\xFF" so "b" is not read as part of the hex escape; the lone
    // 0xFF byte makes the input invalid UTF-8.
    auto ids = tokenizer->encode("a\xFF" "b");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), VoxCpmError::Kind::Tokenizer);
}

}  // namespace
}  // namespace tessalin
