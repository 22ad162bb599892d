// Sentences and chunks of a long text.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/long_text.hpp"

namespace sonarel {
namespace {

using Chunks = std::vector<std::string>;

// A sentence of exactly `bytes` bytes ending with a full stop.
std::string sentence_of(std::size_t bytes, char letter = 'a') { return std::string(bytes - 1, letter) + "."; }

TEST(LongTextSentences, EndOnlyWhereWhiteSpaceOrTheEndFollows) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> sentences;
    };
    const Case cases[] = {
        {"He said \u201CStop!\u201D and left. Then", {"He said \u201CStop!\u201D and left.", " Then"}},
        {"He said \"Stop!\" and left. Then", {"He said \"Stop!\" and left.", " Then"}},
        {"one.\ntwo", {"one.", "\ntwo"}},
        {"one\ntwo", {"one\ntwo"}},
        {"one\n two", {"one\n", " two"}},
        {"Version 2.5 is out.", {"Version 2.5 is out."}},
        {"Wait\u2026 what? Yes!", {"Wait\u2026", " what?", " Yes!"}},
        {"\u4F60\u597D\u3002\u518D\u89C1", {"\u4F60\u597D\u3002\u518D\u89C1"}},
        {"\u597D\uFF01\u3000\u518D\u89C1\uFF1F", {"\u597D\uFF01", "\u3000\u518D\u89C1\uFF1F"}},
        {"A.\u00A0B.\u2028", {"A.", "\u00A0B.", "\u2028"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(long_text_sentences(c.text), c.sentences);
    }
}

TEST(LongTextChunks, PackTrimmedSentencesUpToTheChunkSize) {
    const std::string s599 = sentence_of(599);
    const std::string s600 = sentence_of(600, 'b');
    const std::string s600c = sentence_of(600, 'c');

    const Chunks one = long_text_chunks(s599 + " " + s600);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 1200u);
    EXPECT_EQ(one[0], s599 + " " + s600);

    EXPECT_EQ(long_text_chunks(s600 + "\n\n" + s600c), (Chunks{s600, s600c}));

    // Line feeds and other white space at sentence ends are trimmed; blank sentences vanish.
    EXPECT_EQ(long_text_chunks("  one.\n\n\u3000two.  \n"), (Chunks{"one. two."}));
    EXPECT_EQ(long_text_chunks(" \n\t\u3000 "), Chunks{});
    EXPECT_EQ(long_text_chunks(""), Chunks{});
    EXPECT_EQ(long_text_chunks("no end in sight"), (Chunks{"no end in sight"}));
}

TEST(LongTextChunks, AnOverLongWordIsCutOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::size_t ascii_before;
        std::string straddling;  // the character around byte 1,200
        std::size_t head;
    };
    const Case cases[] = {
        {"ascii", 1300, "", 1200},
        {"two-byte character across byte 1200", 1199, "\u00E9", 1199},
        {"three-byte character across byte 1200", 1198, "\u20AC", 1198},
        {"four-byte character across byte 1200", 1197, "\U0001D11E", 1197},
        {"character ending at byte 1200", 1197, "\u20AC", 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string word = std::string(c.ascii_before, 'x') + c.straddling + std::string(99, 'z');
        const Chunks chunks = long_text_chunks(word);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].size(), c.head);
        EXPECT_EQ(chunks[0] + chunks[1], word);
    }

    // 3,000 bytes of one word: two full heads and the rest.
    const Chunks long_word = long_text_chunks(std::string(3000, 'w'));
    EXPECT_EQ(long_word, (Chunks{std::string(1200, 'w'), std::string(1200, 'w'), std::string(600, 'w')}));
}

TEST(LongTextChunks, AnOverLongSentenceIsPackedWordByWordIntoChunksOfItsOwn) {
    // 400 words of four letters: 1,999 bytes, 2,000 with the full stop.
    std::string sentence;
    for (int i = 0; i < 400; ++i) sentence.append(i ? " word" : "word");
    sentence += ".";
    ASSERT_EQ(sentence.size(), 2000u);

    const Chunks chunks = long_text_chunks("Before. " + sentence + " After.");
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], "Before.");
    EXPECT_EQ(chunks[1].size(), 1199u);  // 240 words
    EXPECT_EQ(chunks[2].size(), 800u);   // the other 160, the last with the full stop
    EXPECT_EQ(chunks[1] + " " + chunks[2], sentence);
    EXPECT_EQ(chunks[3], "After.");  // the next sentence starts a new chunk, though it would fit

    // The rest of a cut word is the current piece, and the following words join it.
    const std::string mixed_text = std::string("aa ").append(1300, 'x').append("  \t bb cc");
    const Chunks mixed = long_text_chunks(mixed_text);
    EXPECT_EQ(mixed, (Chunks{"aa", std::string(1200, 'x'), std::string(100, 'x') + " bb cc"}));
}

}  // namespace
}  // namespace sonarel
