// The text, prompt and request one synthesis hands to the model driver.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "lib/generation_prompt.hpp"
#include "lib/style_prefix.hpp"
#include "lib/synthesis_error.hpp"
#include "lib/synthesis_request.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "designed_voice.hpp"

namespace sonarel {
namespace {

using tessalin::AudioSource;
using tessalin::GenerationPrompt;

// A two-sample clip at 16,000 Hz shared by every cloned voice here, so prompts can be compared by
// their samples.
const AudioSource clip = AudioSource::samples(16000, {0.25f, -0.5f});

using testing::designed;
// A plain clone voice with the given style and the shared clip.
VoicePrompt cloned(std::optional<std::string> style) { return {VoicePrompt::Cloned{std::move(style), clip}}; }

// Reads the samples back; std::get throws if the source holds another kind.
const std::vector<float>& samples_of(const AudioSource& source) {
    return std::get<AudioSource::Samples>(source.value).samples;
}

// Each case traces style_prefix: trim white space, strip '(' and ')' from the front, then from the
// back, then wrap the rest in one pair; ")(calm)(" loses ")(" and then "(" to become "(calm)".
TEST(StylePrefix, TrimsWhiteSpaceThenOuterParentheses) {
    struct Case {
        const char* style;
        std::optional<std::string> prefix;
    };
    // The "()" case shows that stripping can empty a style that was not blank, and that it still
    // gets a prefix, unlike "   ".
    const Case cases[] = {
        {"  (warm and slow)  ", "(warm and slow)"},
        {"((calm))", "(calm)"},
        {"( calm )", "( calm )"},  // inner spaces stay
        {"()", "()"},
        {"(a(b)c)", "(a(b)c)"},
        {")(calm)(", "(calm)"},
        {"calm", "(calm)"},
        {"\u3000calm\u00A0", "(calm)"},
        {"(\u00A0calm", "(\u00A0calm)"},  // white space uncovered by the removal stays
        {"   ", std::nullopt},
        {"\u2028\u3000", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        EXPECT_EQ(style_prefix(c.style), c.prefix);
    }
}

// prefix_bytes is the length of the prefix alone: "(calm)" is 6 bytes, "(whisper)" is 9.
TEST(PrepareText, PutsTheVoiceStyleInFrontOfTheText) {
    struct Case {
        const char* name;
        VoicePrompt voice;
        std::string text;
        std::size_t prefix_bytes;
    };
    // Blank and empty descriptions leave the text unchanged with a zero length, as do clones
    // without a style and automatic voices.
    const Case cases[] = {
        {"designed", designed("calm"), "(calm)Hello.", 6},
        {"designed, blank description", designed(" \t "), "Hello.", 0},
        {"designed, empty description", designed(""), "Hello.", 0},
        {"clone with style", cloned("whisper"), "(whisper)Hello.", 9},
        {"clone without style", cloned(std::nullopt), "Hello.", 0},
        {"clone with transcript and style", {VoicePrompt::ClonedWithTranscript{"Hi there", "  (soft) ", clip}},
         "(soft)Hello.", 6},
        {"automatic", {VoicePrompt::Automatic{}}, "Hello.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedText prepared = prepare_text("Hello.", c.voice);
        EXPECT_EQ(prepared.text, c.text);
        EXPECT_EQ(prepared.style_prefix_bytes, c.prefix_bytes);
    }
    EXPECT_EQ(prepare_text("  spaced  ", designed("x")).text, "(x)  spaced  ");  // the text itself is not trimmed
}

// Automatic and designed voices give no prompt. A clone gives its clip as the reference. A clone
// with a transcript gives the clip as both reference and prompt audio, with the transcript as
// prompt text.
TEST(GenerationPromptOfVoice, MapsEachVoiceKind) {
    EXPECT_TRUE(std::holds_alternative<GenerationPrompt::None>(generation_prompt({VoicePrompt::Automatic{}}).value));
    EXPECT_TRUE(std::holds_alternative<GenerationPrompt::None>(generation_prompt(designed("calm")).value));

    const GenerationPrompt reference = generation_prompt(cloned("whisper"));
    const auto* as_reference = std::get_if<GenerationPrompt::Reference>(&reference.value);
    ASSERT_NE(as_reference, nullptr);
    EXPECT_EQ(samples_of(as_reference->reference), samples_of(clip));

    const GenerationPrompt both = generation_prompt({VoicePrompt::ClonedWithTranscript{"Hi there", std::nullopt, clip}});
    const auto* as_both = std::get_if<GenerationPrompt::ReferenceAndContinuation>(&both.value);
    ASSERT_NE(as_both, nullptr);
    EXPECT_EQ(as_both->prompt_text, "Hi there");
    EXPECT_EQ(samples_of(as_both->reference), samples_of(clip));
    EXPECT_EQ(samples_of(as_both->prompt_audio), samples_of(clip));
}

// Checks that each setting is copied and that the callback and flag are shared rather than
// duplicated.
TEST(GenerateRequestOfOptions, CopiesTheSettingsAndSharesCallbackAndFlag) {
    GenOptions options;
    options.progress = tessalin::make_progress_callback([](float) {});
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    options.solver_steps = 9;
    options.max_steps = 321;
    options.guidance_scale = 1.5f;
    options.batch_limit = 8;

    const tessalin::GenerateRequest request = generate_request(cloned(std::nullopt), options, 7);
    EXPECT_EQ(request.batch_limit, 8u);
    EXPECT_TRUE(std::holds_alternative<GenerationPrompt::Reference>(request.prompt.value));
    EXPECT_EQ(request.solver_steps, 9u);
    EXPECT_EQ(request.min_steps, 2u);
    EXPECT_EQ(request.max_steps, 321u);
    EXPECT_EQ(request.guidance_scale, 1.5f);
    EXPECT_EQ(request.style_prefix_bytes, 7u);
    EXPECT_EQ(request.progress, options.progress);
    EXPECT_EQ(request.cancel, options.cancel);
    // Two owners, the options and the request, show that the request took a new reference to the
    // same flag.
    EXPECT_EQ(options.cancel.use_count(), 2);

    GenOptions plain;
    // Default options carry no callback and no flag, so the request keeps both null.
    EXPECT_EQ(generate_request(designed("x"), plain, 0).progress, nullptr);
    EXPECT_EQ(generate_request(designed("x"), plain, 0).cancel, nullptr);
}

// Limits 0 and 1 leave the request's limit empty; 2 and above pass through unchanged.
TEST(GenerateRequestOfOptions, BatchLimitOnlyAboveOne) {
    for (std::size_t limit : {0u, 1u}) {
        GenOptions options;
        options.batch_limit = limit;
        EXPECT_FALSE(generate_request(designed("x"), options, 0).batch_limit.has_value()) << limit;
    }
    for (std::size_t limit : {2u, 3u}) {
        GenOptions options;
        options.batch_limit = limit;
        EXPECT_EQ(generate_request(designed("x"), options, 0).batch_limit, limit);
    }
}

TEST(PrepareSynthesis, TextAndRequestAgreeOnThePrefixLength) {
    // The style "slow. deep" contains a full stop yet is prefixed whole: "(slow. deep)" is 12
    // bytes, and the request records that length.
    const SynthesisInput input = prepare_synthesis("Hi. There.", designed("slow. deep"), GenOptions{});
    EXPECT_EQ(input.text, "(slow. deep)Hi. There.");
    EXPECT_EQ(input.request.style_prefix_bytes, std::string("(slow. deep)").size());
    EXPECT_TRUE(std::holds_alternative<GenerationPrompt::None>(input.request.prompt.value));

    // No style means no prefix, so the length is 0.
    EXPECT_EQ(prepare_synthesis("Hi.", cloned(std::nullopt), GenOptions{}).request.style_prefix_bytes, 0u);
}

// The message is the cause's display text, including the detail given to it, e.g. "bad".
TEST(SynthesisError, CarriesTheDisplayTextOfItsCause) {
    EXPECT_EQ(SynthesisError::from(tessalin::VoxCpmError::cancelled()).message, "generation cancelled");
    EXPECT_EQ(SynthesisError::from(tessalin::VoxCpmError::tokenizer("bad")).message, "Tokenizer error: bad");
}

}  // namespace
}  // namespace sonarel
