// Sentence segments of the model driver's batched path.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "voxcpm2/wrapper/segmentation.hpp"

namespace tessalin {
namespace {

using Segments = std::vector<std::string>;

TEST(SentenceSegments, CutAfterEveryEndCharacterAndDropEmptyPieces) {
    struct Case {
        std::string_view text;
        Segments segments;
    };
    const Case cases[] = {
        {"Hello there. How are you?", {"Hello there.", "How are you?"}},
        {"Pi is 3.14", {"Pi is 3.", "14"}},
        {"Wait... what", {"Wait.", ".", ".", "what"}},
        {"One\ntwo", {"One", "two"}},
        {"Hi.", {"Hi."}},
        {"No end at all", {"No end at all"}},
        {"a!b?c", {"a!", "b?", "c"}},
        {"\u3000Gr\u00FC\u00DFe.\u00A0\u00DCber\u2028", {"Gr\u00FC\u00DFe.", "\u00DCber"}},
        {"Go!\n\n  \nNow.", {"Go!", "Now."}},
        {"\u2026 and \u3002", {"\u2026 and \u3002"}},  // only the four ASCII characters cut
        {"", {}},
        {" \t\u3000", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(sentence_segments(c.text, 0), c.segments);
    }
}

TEST(SentenceSegments, NeverCutInsideTheStylePrefix) {
    const std::string prefix = "(calm. slow! really?)";
    const std::string text = prefix + "Hello there. Bye.";
    // Without the prefix length the description would be cut up and spoken as sentences.
    EXPECT_EQ(sentence_segments(text, 0), (Segments{"(calm.", "slow!", "really?", ")Hello there.", "Bye."}));
    EXPECT_EQ(sentence_segments(text, prefix.size()), (Segments{prefix + "Hello there.", "Bye."}));

    EXPECT_EQ(sentence_segments("(a.b)No end", 5), (Segments{"(a.b)No end"}));
    EXPECT_EQ(sentence_segments("(x.)", 4), (Segments{"(x.)"}));
    EXPECT_EQ(sentence_segments("(x.) Hi", 40), (Segments{"(x.) Hi"}));
    // The first sentence end after the prefix still cuts, even right behind it.
    EXPECT_EQ(sentence_segments("(x).Next.", 3), (Segments{"(x).", "Next."}));
}

}  // namespace
}  // namespace tessalin
