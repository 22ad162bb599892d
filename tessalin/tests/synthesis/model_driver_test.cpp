// The model driver, prompt audio encoding and the synthesis entries on a tiny float32 model of
// random weights, with zero start noise and a forced number of patches per generation; and a
// generation's bits on any team also in the default type, on a model of moderate width.

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <torch/types.h>

#include "audio/wav_writer.hpp"
#include "lib/synthesize.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/thread_count.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

using testing::ScopedEnv;

const VoxCpm2Wrapper& model() {
    static const VoxCpm2Wrapper loaded = [] {
        auto wrapper = VoxCpm2Wrapper::load(SYNTHESIS_MODEL_DIR);
        if (!wrapper) throw std::runtime_error(wrapper.error().message());
        return std::move(*wrapper);
    }();
    return loaded;
}

// Samples of one generation of the forced length: patches x frames per patch x 1920.
constexpr std::size_t kPatches = 2;
constexpr std::size_t kSamplesPerRun = kPatches * 2 * 1920;

class ModelDriver : public ::testing::Test {
protected:
    ScopedEnv zero_{"VOXCPM_Z_ZERO", ""};
    ScopedEnv force_{"VOXCPM_FORCE_LEN", std::to_string(kPatches)};
    ScopedEnv profile_{"VOXCPM_PROFILE", std::nullopt};
};

GenerateRequest request(GenerationPrompt prompt = {GenerationPrompt::None{}}, std::optional<std::size_t> batch = 8) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.batch_limit = batch;
    return r;
}

AudioSource tone(std::size_t samples, std::uint32_t rate) {
    std::vector<float> values(samples);
    for (std::size_t i = 0; i < samples; ++i) values[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return AudioSource::samples(rate, std::move(values));
}

TEST_F(ModelDriver, PromptAudioBecomesWholePatches) {
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        std::int64_t patches;
    };
    // 1280 samples per patch at 16 kHz: 640 per latent frame, 2 frames per patch. Samples are
    // audio the pipeline made itself (the first sentence's speech), encoded whole however long.
    for (const Case& c : {Case{16000, 16000, 13}, Case{12800, 16000, 10}, Case{1, 16000, 1}, Case{48000, 48000, 13},
                          Case{61 * 16000, 16000, 763}}) {
        auto patches = model().encode_prompt_audio(tone(c.samples, c.rate), /*front_pad=*/true);
        ASSERT_TRUE(patches.has_value()) << patches.error().message();
        EXPECT_EQ(patches->sizes(), (std::vector<std::int64_t>{c.patches, 2, 8})) << c.samples << " at " << c.rate;
    }
    auto empty = model().encode_prompt_audio(AudioSource::samples(16000, {}), false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "Audio decode error: prompt audio decoded to 0 samples");
}

// Sets the RIFF and data chunk sizes of a WAV file to all ones.
void leave_sizes_unknown(const std::filesystem::path& file) {
    std::fstream wav(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(64, '\0');
    wav.read(head.data(), static_cast<std::streamsize>(head.size()));
    const std::size_t data = head.find("data");
    ASSERT_NE(data, std::string::npos);
    wav.clear();
    for (const std::size_t at : {std::size_t{4}, data + 4}) {
        wav.seekp(static_cast<std::streamoff>(at));
        wav.write("\xff\xff\xff\xff", 4);
    }
}

TEST_F(ModelDriver, AClipFileIsJudgedOnTheLengthItDecodesTo) {
    // At its own rate: resampling to the encoder's rate can add a few samples.
    auto dir = platform::TempDirectory::create(std::filesystem::temp_directory_path(), "sonarel-clip-");
    ASSERT_TRUE(dir.has_value());
    const struct {
        const char* name;
        std::size_t samples;
        std::uint32_t rate;
        const char* refusal;  // none: accepted
        bool piped = false;   // its sizes left unknown (all ones), as a writer to a pipe leaves them
    } cases[] = {
        {"a minute at 44.1 kHz", 60 * 44100, 44100, nullptr},
        // The length shown is over the limit, with as many decimals as that takes.
        {"a minute and one sample at 44.1 kHz", 60 * 44100 + 1, 44100,
         "the voice prompt audio is 60.00002 s long; at most 60 s are accepted"},
        {"a minute and 882 samples at 44.1 kHz", 60 * 44100 + 882, 44100,
         "the voice prompt audio is 60.02 s long; at most 60 s are accepted"},
        // Decoding stops soon after the limit, and the refusal still gives the whole length.
        {"five minutes at 8 kHz", 300 * 8000, 8000, "the voice prompt audio is 300.0 s long; at most 60 s are accepted"},
        // Without a stated length, decoding still stops at the limit: the length is known to be
        // at least the limit and the packet that passed it (of 1.024 s here).
        {"five minutes at 8 kHz, sizes unknown", 300 * 8000, 8000,
         "the voice prompt audio is longer than 60.4 s; at most 60 s are accepted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = dir->path() / "clip.wav";
        ASSERT_TRUE(write_wav(file, std::vector<float>(c.samples, 0.25f), c.rate).has_value());
        if (c.piped) leave_sizes_unknown(file);
        auto patches = model().encode_prompt_audio(AudioSource::file(file), false);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(patches.has_value()) << patches.error().message();
            EXPECT_GE(patches->size(0), 60 * 16000 / 1280);  // the whole minute
        } else {
            ASSERT_FALSE(patches.has_value());
            EXPECT_EQ(patches.error().message(), c.refusal);
        }
    }
}

TEST_F(ModelDriver, AClipJoinedFromRecordingsOfDifferentRatesIsResampledPartByPart) {
    // 5 s at 8 kHz then 20 s at 48 kHz, with the MP3 encoder's priming and padding (a third of a
    // second): about 25.4 s at the encoder's rate, 1280 samples a patch. Taken whole at its first
    // rate it would be 125 s.
    auto patches = model().encode_prompt_audio(
        AudioSource::file(std::filesystem::path(AUDIO_CORPUS_DIR) / "joined_8k_48k.mp3"), false);
    ASSERT_TRUE(patches.has_value()) << patches.error().message();
    EXPECT_GE(patches->size(0), 25 * 16000 / 1280);
    EXPECT_LE(patches->size(0), 26 * 16000 / 1280);

    // 31 s at 8 kHz then 31 s at 48 kHz, without the LAME tag: the audio counted reaches 60 s at the
    // end of a frame, which is not past the limit, and the next frame takes it to 60.024 s. The
    // refusal shows those digits, not the rounding of a sum over two rates (60.00000000000001).
    auto refused = model().encode_prompt_audio(
        AudioSource::file(std::filesystem::path(AUDIO_CORPUS_DIR) / "joined_8k_48k_piped.mp3"), false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the voice prompt audio is longer than 60.02 s; at most 60 s are accepted");
}

// A mono 32-bit float WAV file.
std::vector<std::uint8_t> float_wav(const std::vector<float>& samples, std::uint32_t rate) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto tag = [&](const char* text) { out.insert(out.end(), text, text + 4); };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    tag("RIFF");
    put(36 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(3, 2);  // IEEE float
    put(1, 2);
    put(rate, 4);
    put(rate * 4, 4);
    put(4, 2);
    put(32, 2);
    tag("data");
    put(data, 4);
    for (float sample : samples) put(std::bit_cast<std::uint32_t>(sample), 4);
    return out;
}

TEST_F(ModelDriver, AClipWithNonFiniteSamplesIsRefusedAsSuch) {
    std::vector<float> clip(4000, 0.25f);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        clip[1234] = bad;
        for (const AudioSource& source : {AudioSource::samples(16000, clip), AudioSource::encoded(float_wav(clip, 16000))}) {
            auto patches = model().encode_prompt_audio(source, false);
            ASSERT_FALSE(patches.has_value()) << bad;
            EXPECT_EQ(patches.error().message(),
                      "Audio decode error: the voice prompt audio holds non-finite samples (NaN or infinity)");
        }
    }
    clip[1234] = 0.25f;
    EXPECT_TRUE(model().encode_prompt_audio(AudioSource::encoded(float_wav(clip, 16000)), false).has_value());
}

TEST_F(ModelDriver, ATranscribedCloneHasTheClipTwicePaddedAtOppositeEnds) {
    const AudioSource clip = tone(1000, 16000);
    auto inputs = model().build_inputs(
        "there.", GenerationPrompt{GenerationPrompt::ReferenceAndContinuation{"Hello ", clip, clip}});
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
    const auto ids = *model().tokenizer().encode("Hello there.");
    const std::int64_t s = inputs->text_tokens.size(1);
    ASSERT_EQ(s, static_cast<std::int64_t>(1 + 1 + 1 + ids.size() + 1 + 1));
    EXPECT_EQ(inputs->text_tokens[0][0].item<std::int64_t>(), 103);
    EXPECT_EQ(inputs->text_tokens[0][s - 2].item<std::int64_t>(), 101);
    EXPECT_TRUE(torch::equal(inputs->audio_feats[0][1], (*model().encode_prompt_audio(clip, false))[0]));
    EXPECT_TRUE(torch::equal(inputs->audio_feats[0][s - 1], (*model().encode_prompt_audio(clip, true))[0]));
    EXPECT_FALSE(torch::equal(inputs->audio_feats[0][1], inputs->audio_feats[0][s - 1]));
}

TEST_F(ModelDriver, SentencesAfterTheFirstAreBatchedBehindItsVoice) {
    auto single = model().generate("Hello there.", request());
    auto batched = model().generate("Hello there. How are you?", request());
    auto unbatched = model().generate("Hello there. How are you?", request({GenerationPrompt::None{}}, 1));
    ASSERT_TRUE(single && batched && unbatched);
    EXPECT_EQ(single->size(), kSamplesPerRun);
    EXPECT_EQ(unbatched->size(), kSamplesPerRun);
    ASSERT_EQ(batched->size(), 2 * kSamplesPerRun);
    // The first sentence is generated alone, exactly as on its own.
    EXPECT_TRUE(std::equal(single->begin(), single->end(), batched->begin()));
}

TEST_F(ModelDriver, AFirstSentenceLongerThanAMinuteIsTheVoiceOfTheRest) {
    // 760 patches of 0.08 s: 60.8 s of speech, all of which is encoded as the reference.
    constexpr std::size_t patches = 760;
    ScopedEnv force("VOXCPM_FORCE_LEN", std::to_string(patches));
    GenerateRequest two_sentences = request();
    two_sentences.max_steps = 800;
    GenerateRequest first_alone = request();
    first_alone.max_steps = 800;
    auto batched = model().generate("Hello world. Second sentence.", std::move(two_sentences));
    auto single = model().generate("Hello world.", std::move(first_alone));
    ASSERT_TRUE(batched.has_value()) << batched.error().message();
    ASSERT_TRUE(single.has_value()) << single.error().message();
    const std::size_t per_sentence = patches * 2 * 1920;
    ASSERT_EQ(single->size(), per_sentence);
    ASSERT_EQ(batched->size(), 2 * per_sentence);
    EXPECT_TRUE(std::equal(single->begin(), single->end(), batched->begin()));
    EXPECT_FALSE(std::equal(single->begin(), single->end(), batched->begin() + per_sentence));
}

// The moderate-width bfloat16 model folder of the precision test, in the default type: its
// products are large enough for the library's own threading to split their sums by the team.
const VoxCpm2Wrapper& default_type_model() {
    static const VoxCpm2Wrapper loaded = [] {
        ScopedEnv dtype("SONAREL_DTYPE", std::nullopt);
        auto wrapper = VoxCpm2Wrapper::load(PRECISION_MODEL_DIR);
        if (!wrapper) throw std::runtime_error(wrapper.error().message());
        return std::move(*wrapper);
    }();
    return loaded;
}

// The two calls above get the threads the machine leaves free, fewer under load: a generation and
// its decoding give the same bits on any team, from a prompt long enough for the library's
// products of many rows, in float32 and in the default type.
TEST_F(ModelDriver, AGenerationAndItsDecodingGiveTheSameBitsOnAnyTeam) {
    struct Case {
        const char* name;
        const VoxCpm2Wrapper& (*model)();
        const char* patches;
        std::size_t frames_per_patch;
        std::size_t prompt_seconds;
    };
    for (const Case& c : {Case{"float32", model, "40", 2, 12}, Case{"the default type", default_type_model, "8", 4, 20}}) {
        SCOPED_TRACE(c.name);
        ScopedEnv force("VOXCPM_FORCE_LEN", c.patches);
        const VoxCpm2Wrapper& wrapper = c.model();
        auto inputs =
            wrapper.build_inputs("Hello world.", GenerationPrompt{GenerationPrompt::Reference{tone(c.prompt_seconds * 16000, 16000)}});
        ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
        ASSERT_GT(inputs->text_tokens.size(1), 128);
        const auto speech_on = [&](int threads) {
            testing::ThreadCount count(threads);
            auto output = wrapper.model().generate(*inputs, GenerateSettings{}, make_cancel_poller(nullptr), nullptr,
                                                   std::nullopt);
            if (!output) throw std::runtime_error(output.error().message());
            auto samples = wrapper.model().audio_vae->decode(output->latents);
            if (!samples) throw std::runtime_error(samples.error().message());
            return *samples;
        };
        const std::vector<float> one = speech_on(1);
        ASSERT_EQ(one.size(), std::stoul(c.patches) * c.frames_per_patch * 1920);
        for (const int threads : {2, 3, 4, 6}) EXPECT_TRUE(speech_on(threads) == one) << threads << " threads";
    }
}

TEST_F(ModelDriver, ProgressGrowsOverEveryBatchOfTheCall) {
    std::vector<float> seen;
    GenerateRequest r = request({GenerationPrompt::Reference{tone(4000, 16000)}}, 3);
    r.progress = make_progress_callback([&](float seconds) { seen.push_back(seconds); });
    auto samples = model().generate("One. Two. Three. Four. Five. Six. Seven.", std::move(r));
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    EXPECT_EQ(samples->size(), 7 * kSamplesPerRun);
    // Batches of 3, 3 and 1 rows, two steps each, 0.08 s of audio per row and step.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_FLOAT_EQ(seen.back(), 14 * 0.08f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(ModelDriver, CancelProfileAndPositionLimits) {
    GenerateRequest cancelled = request();
    cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
    auto stopped = model().generate("Hello.", std::move(cancelled));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "generation cancelled");

    {
        ScopedEnv profile("VOXCPM_PROFILE", "");
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(model().generate("Hello.", request()).has_value());
        ASSERT_TRUE(model().generate("Hello. Again.", request()).has_value());
        const std::string lines = ::testing::internal::GetCapturedStderr();
        // The single path writes one line; the batched path none (the loop's own lines aside).
        std::size_t count = 0;
        for (std::size_t at = lines.find("[profile] generate: "); at != std::string::npos;
             at = lines.find("[profile] generate: ", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << lines;
    }

    // 4,096 rotary positions: a prompt of 200 tokens leaves no room for 4,000 steps, but for the
    // two that VOXCPM_FORCE_LEN lets run.
    GenerateRequest many_steps = request({GenerationPrompt::None{}}, std::nullopt);
    many_steps.max_steps = 4000;
    auto forced = model().generate(std::string(200, 'a'), many_steps);
    ASSERT_TRUE(forced.has_value()) << forced.error().message();
    EXPECT_EQ(forced->size(), kSamplesPerRun);
    ScopedEnv unforced("VOXCPM_FORCE_LEN", std::nullopt);
    auto unbounded = model().generate(std::string(200, 'a'), many_steps);
    ASSERT_FALSE(unbounded.has_value());
    EXPECT_EQ(unbounded.error().message(),
              "the prompt takes 201 positions and up to 4000 more are generated, more than the model's 4096; use a "
              "shorter reference clip or text");
    // 4,000 tokens leave no room for the speak tool's 500.
    auto too_long = model().generate(std::string(4000, 'a'), request({GenerationPrompt::None{}}, std::nullopt));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(),
              "the prompt takes 4001 positions and up to 500 more are generated, more than the model's 4096; use a "
              "shorter reference clip or text");
}

TEST_F(ModelDriver, AStyleThatMakesThePromptTooLongIsNamed) {
    // 4,096 rotary positions, 500 of them for the generated patches: a style of 4,000 bytes
    // leaves no room, while the text alone would fit.
    ScopedEnv unforced("VOXCPM_FORCE_LEN", std::nullopt);
    const std::string long_style(4000, 'a');
    using sonarel::VoicePrompt;
    const struct {
        VoicePrompt voice;
        std::string text;
        const char* shorten;
    } cases[] = {
        {VoicePrompt{VoicePrompt::Designed{long_style}}, "Hello.", "voice description"},
        {VoicePrompt{VoicePrompt::Designed{long_style}}, "Hello there. How are you?", "voice description"},
        {VoicePrompt{VoicePrompt::Cloned{long_style, tone(4000, 16000)}}, "Hello there. How are you?", "style"},
        {VoicePrompt{VoicePrompt::Designed{"calm"}}, std::string(4000, 'b'), "reference clip or text"},
    };
    for (const auto& c : cases) {
        auto samples = sonarel::synthesize(model(), c.text, c.voice, sonarel::GenOptions{});
        ASSERT_FALSE(samples.has_value());
        EXPECT_TRUE(samples.error().message.ends_with(std::string("; use a shorter ") + c.shorten))
            << samples.error().message;
    }
}

TEST_F(ModelDriver, ASynthesisWithoutAudioIsAFailure) {
    ScopedEnv force("VOXCPM_FORCE_LEN", "0");
    auto samples = sonarel::synthesize(model(), "Hello.", sonarel::VoicePrompt{sonarel::VoicePrompt::Automatic{}},
                                       sonarel::GenOptions{});
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().message, "no audio was generated");
}

}  // namespace
}  // namespace tessalin
