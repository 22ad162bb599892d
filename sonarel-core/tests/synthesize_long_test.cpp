// The chunk loop of long-text synthesis over a stand-in for the synthesis entry.

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/long_text.hpp"
#include "lib/synthesis_request.hpp"
#include "lib/synthesize_long.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "designed_voice.hpp"

namespace sonarel {
namespace {

using tessalin::AudioSource;
using tessalin::GenerationPrompt;

constexpr std::uint32_t rate = 10;  // 15 s of audio are 150 samples

// Records what each chunk would hand to the model driver and answers with `lengths[i]`
// samples of value i (chunk i), reporting progress through the options as the driver would.
struct FakeSynthesis {
    // Leaving failing_chunk empty makes every call succeed, since an empty optional never compares
    // equal to an index.
    explicit FakeSynthesis(std::vector<std::size_t> lengths_, std::optional<std::size_t> failing_chunk_ = std::nullopt)
        : lengths(std::move(lengths_)), failing_chunk(failing_chunk_) {}

    std::vector<std::size_t> lengths;
    std::optional<std::size_t> failing_chunk;

    // One recorded input per call, in call order; its size before each push is the index of the
    // chunk being synthesized.
    std::vector<SynthesisInput> inputs;

    ChunkSynthesizer synthesizer() {
        return [this](std::string_view chunk, const VoicePrompt& voice,
                      const GenOptions& options) -> SynthesisResult<std::vector<float>> {
            const std::size_t index = inputs.size();
            // The input is recorded before the failure check, so a failing chunk still counts:
            // failing at 1 leaves two inputs.
            inputs.push_back(prepare_synthesis(chunk, voice, options));
            if (failing_chunk == index) return std::unexpected(SynthesisError{"generation cancelled"});
            // Each chunk reports 0.5 and 1.0 seconds of its own audio; synthesize_long must shift
            // these by the audio already produced.
            if (options.progress) {
                (*options.progress)(0.5f);
                (*options.progress)(1.0f);
            }
            // at() throws when more chunks run than lengths were given. Filling with the chunk
            // index lets the concatenated output show which chunk each sample came from.
            return std::vector<float>(lengths.at(index), static_cast<float>(index));
        };
    }
};

// Three sentences of 700 bytes: three chunks.
std::string three_chunk_text() {
    // Each sentence is 699 letters plus its period, 700 bytes; the separating space is not part of
    // either chunk.
    return std::string(699, 'a') + ". " + std::string(699, 'b') + ". " + std::string(699, 'c') + ".";
}

using testing::designed;

TEST(SynthesizeLong, DesignedVoiceShapesChunkZeroAndLaterChunksCloneItsStart) {
    // Chunk 0 answers with 200 samples, 20 s at this rate, so the 150-sample reference checked
    // below is a cut of it rather than the whole.
    FakeSynthesis fake({200, 30, 40});
    const auto output = synthesize_long(three_chunk_text(), designed("calm"), GenOptions{}, rate, fake.synthesizer());
    ASSERT_TRUE(output.has_value()) << output.error().message;

    ASSERT_EQ(fake.inputs.size(), 3u);
    // Only chunk 0 carries the "(calm)" style prefix, and the space after the first period is
    // dropped.
    EXPECT_EQ(fake.inputs[0].text, "(calm)" + std::string(699, 'a') + ".");
    // Chunk 0 runs with no prompt; later chunks clone its audio instead.
    EXPECT_TRUE(std::holds_alternative<GenerationPrompt::None>(fake.inputs[0].request.prompt.value));
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fake.inputs[i].text.front(), i == 1 ? 'b' : 'c');  // no prefix
        EXPECT_EQ(fake.inputs[i].request.style_prefix_bytes, 0u);
        const auto* reference = std::get_if<GenerationPrompt::Reference>(&fake.inputs[i].request.prompt.value);
        ASSERT_NE(reference, nullptr);
        const auto& clip = std::get<AudioSource::Samples>(reference->reference.value);
        EXPECT_EQ(clip.rate, rate);
        EXPECT_EQ(clip.samples, std::vector<float>(150, 0.0f));  // the first 15 s of chunk 0
    }

    // The output is the chunks' samples in order: 200 zeros, 30 ones, 40 twos.
    std::vector<float> expected(200, 0.0f);
    expected.insert(expected.end(), 30, 1.0f);
    expected.insert(expected.end(), 40, 2.0f);
    EXPECT_EQ(*output, expected);
}

TEST(SynthesizeLong, AShortFirstChunkIsClonedWhole) {
    // 50 samples are 5 s, under the 15 s cut, so the whole of chunk 0 becomes the reference.
    FakeSynthesis fake({50, 10});
    const std::string text = std::string(699, 'a') + ". " + std::string(699, 'b') + ".";
    ASSERT_TRUE(synthesize_long(text, {VoicePrompt::Automatic{}}, GenOptions{}, rate, fake.synthesizer()));
    ASSERT_EQ(fake.inputs.size(), 2u);
    const auto& reference = std::get<GenerationPrompt::Reference>(fake.inputs[1].request.prompt.value);
    EXPECT_EQ(std::get<AudioSource::Samples>(reference.reference.value).samples.size(), 50u);
}

TEST(SynthesizeLong, VoicesThatNeedNoCloningAreUsedUnchanged) {
    {
        SCOPED_TRACE("designed voice in one chunk");
        FakeSynthesis fake({20});
        // With a single chunk there is nothing to clone, so the designed voice keeps its prefix
        // and no reference is added.
        ASSERT_TRUE(synthesize_long("Short. Text.", designed("calm"), GenOptions{}, rate, fake.synthesizer()));
        ASSERT_EQ(fake.inputs.size(), 1u);
        EXPECT_EQ(fake.inputs[0].text, "(calm)Short. Text.");
    }
    {
        SCOPED_TRACE("cloned voice with a style");
        FakeSynthesis fake({200, 30, 40});
        // A cloned voice already has a reference, so every chunk keeps both its style prefix and
        // its own clip.
        const VoicePrompt voice{VoicePrompt::Cloned{"whisper", AudioSource::samples(rate, {0.5f})}};
        ASSERT_TRUE(synthesize_long(three_chunk_text(), voice, GenOptions{}, rate, fake.synthesizer()));
        ASSERT_EQ(fake.inputs.size(), 3u);
        for (const SynthesisInput& input : fake.inputs) {
            EXPECT_EQ(input.text.substr(0, 9), "(whisper)");
            const auto& reference = std::get<GenerationPrompt::Reference>(input.request.prompt.value);
            EXPECT_EQ(std::get<AudioSource::Samples>(reference.reference.value).samples, std::vector<float>{0.5f});
        }
    }
}

TEST(SynthesizeLong, ProgressContinuesFromTheAudioOfEarlierChunks) {
    std::vector<float> reported;
    GenOptions options;
    options.progress = tessalin::make_progress_callback([&](float seconds) { reported.push_back(seconds); });
    options.cancel = std::make_shared<std::atomic<bool>>(false);

    // 35 samples rather than 30 put the third chunk's offset at 23.5 s, testing a fractional
    // offset.
    FakeSynthesis fake({200, 35, 40});
    ASSERT_TRUE(synthesize_long(three_chunk_text(), designed("calm"), options, rate, fake.synthesizer()));
    // 200 samples are 20 s, 235 are 23.5 s.
    EXPECT_EQ(reported, (std::vector<float>{0.5f, 1.0f, 20.5f, 21.0f, 24.0f, 24.5f}));
    for (const SynthesisInput& input : fake.inputs) {
        EXPECT_NE(input.request.progress, nullptr);
        EXPECT_NE(input.request.progress, options.progress);  // each chunk reports through its own offset
        EXPECT_EQ(input.request.cancel, options.cancel);      // but all share the caller's flag
    }
    fake.inputs.clear();
    // Once the recorded requests are cleared, no per-chunk receiver survives, so only the test's
    // own handle remains.
    EXPECT_EQ(options.progress.use_count(), 1);  // nothing else keeps the caller's receiver

    FakeSynthesis silent({200, 35, 40});
    // Without a caller receiver, no per-chunk receiver is created either.
    ASSERT_TRUE(synthesize_long(three_chunk_text(), designed("calm"), GenOptions{}, rate, silent.synthesizer()));
    for (const SynthesisInput& input : silent.inputs) EXPECT_EQ(input.request.progress, nullptr);
}

TEST(SynthesizeLong, TheFirstFailingChunkEndsTheCall) {
    // Chunk 1 fails after chunk 0 succeeded, so its error must replace the partial audio.
    FakeSynthesis fake({200, 30, 40}, 1);
    const auto output = synthesize_long(three_chunk_text(), designed("calm"), GenOptions{}, rate, fake.synthesizer());
    ASSERT_FALSE(output.has_value());
    // The chunk's error reaches the caller unchanged.
    EXPECT_EQ(output.error().message, "generation cancelled");
    EXPECT_EQ(fake.inputs.size(), 2u);  // chunk 2 never ran
}

TEST(SynthesizeLong, TextWithoutWordsSynthesizesNothing) {
    // With no lengths, any call would throw from at(), so this also proves no chunk runs.
    FakeSynthesis fake({});
    // Only whitespace: space, newline, the ideographic space and a tab.
    const auto output = synthesize_long(" \n\u3000\t", designed("calm"), GenOptions{}, rate, fake.synthesizer());
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(output->empty());
    EXPECT_TRUE(fake.inputs.empty());
}

}  // namespace
}  // namespace sonarel
