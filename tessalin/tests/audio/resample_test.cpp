/*
 * Checks `resample` against fixed expectations: exact copies when the rates match, and output
 * lengths derived from 1024-frame input blocks. It also checks bit-for-bit agreement with
 * `SincResampler` when the input is whole blocks, the level of tones in the passband and the
 * suppression of aliases, the tone's shape after the filter delay, and the refusal of zero rates.
 * `sine` builds the test tones and `middle_rms` measures their level away from both ends.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/sinc_resampler.hpp"

namespace tessalin {
namespace {

// Sample i is amplitude times sin(2π·frequency·i/rate); when count equals rate, as in the tone
// tests, this is one second of tone.
std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t count, float amplitude = 0.5f) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return s;
}

// RMS over the middle of a signal, away from the filter's lead-in and the unflushed end.
double middle_rms(const std::vector<float>& s) {
    double sum = 0;
    // The window covers the second and third quarters: for 16000 samples, indices 4000 through
    // 11999.
    const std::size_t from = s.size() / 4, to = s.size() * 3 / 4;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Resample, EqualRatesCopyExactly) {
    // The NaN and the out-of-range -2.0 and 3.0 must come back unchanged, so equal rates copy the
    // samples with no clamping or filtering.
    const std::vector<float> in = {0.1f, -2.0f, std::nanf(""), 3.0f};
    auto out = resample(in, 16000, 16000);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), in.size());
    EXPECT_EQ((*out)[0], 0.1f);
    EXPECT_EQ((*out)[1], -2.0f);
    EXPECT_TRUE(std::isnan((*out)[2]));
    EXPECT_EQ((*out)[3], 3.0f);
    auto empty = resample({}, 48000, 48000);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Resample, OutputLengthFollowsTheBlocks) {
    const struct {
        std::size_t count;
        std::uint32_t from, to;
        std::size_t length;
    } cases[] = {
        {0, 48000, 16000, 0},
        {1000, 48000, 16000, 333},   // one padded block, cut to round(1000 / 3)
        {1024, 48000, 16000, 342},   // every frame k with 3k < 1024
        {2048, 48000, 16000, 683},   // two whole blocks, nothing fed after them
        {3000, 48000, 16000, 1000},  // two blocks (683) and round(952 / 3) = 317 of the padded third
        {1000, 16000, 48000, 3000},
        {44100, 44100, 16000, 16001},  // 15976 from whole blocks, round(68 * 16000 / 44100) = 25 more
        {10, 8000, 44100, 55},  // round(55.125)
    };
    // Every input is the constant 0.25, since only the output length is checked here.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " samples " << c.from << " -> " << c.to);
        auto out = resample(std::vector<float>(c.count, 0.25f), c.from, c.to);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->size(), c.length);
    }
}

TEST(Resample, WholeBlocksGiveExactlyWhatTheResamplerReturns) {
    const std::vector<float> in = sine(1000, 48000, 2048);
    SincResampler resampler(48000, 16000, 0.95f * static_cast<float>(16000.0 / 48000.0));
    std::vector<float> direct;
    resampler.process_block(std::span<const float, 1024>(in.data(), 1024), direct);
    resampler.process_block(std::span<const float, 1024>(in.data() + 1024, 1024), direct);
    auto out = resample(in, 48000, 16000);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, direct);
}

TEST(Resample, PassesTonesBelowTheCutoffAndStopsAliases) {
    const struct {
        double frequency;
        std::uint32_t from, to;
        bool passes;
    } cases[] = {
        {1000, 48000, 16000, true},  {6000, 48000, 16000, true},   {3000, 16000, 48000, true},
        {440, 44100, 16000, true},   {12000, 48000, 16000, false},  // would fold onto 4 kHz
        {9000, 48000, 16000, false}, {20000, 44100, 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz " << c.from << " -> " << c.to);
        auto out = resample(sine(c.frequency, c.from, c.from), c.from, c.to);
        ASSERT_TRUE(out);
        // Dividing by the RMS of a 0.5-amplitude sine, 0.5/√2 ≈ 0.354, makes a tone that passes
        // unchanged read 1.0.
        const double level = middle_rms(*out) / (0.5 / std::numbers::sqrt2);
        if (c.passes) {
            EXPECT_NEAR(level, 1.0, 0.01);
        } else {
            // A stopped tone must be more than 60 dB down, meaning a level below 0.001; 9 kHz
            // would fold to 7 kHz and 20 kHz at 44.1 kHz to 4 kHz.
            EXPECT_LT(20.0 * std::log10(level), -60.0);
        }
    }
}

TEST(Resample, ResampledToneKeepsItsShape) {
    // After the lead-in of half the filter (128 input frames), output frame k is the input
    // tone at time k / to - 128 / from.
    const std::uint32_t from = 16000, to = 48000;
    auto out = resample(sine(440, from, 8192), from, to);
    ASSERT_TRUE(out);
    double worst = 0;
    // The 8192 input frames give 24576 output frames, and the lead-in ends near frame 128·3 = 384,
    // so frames 2000 to 19999 avoid both ends.
    for (std::size_t k = 2000; k < 20000; ++k) {
        const double t = double(k) / to - 128.0 / from;
        worst = std::max(worst, std::abs((*out)[k] - 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t)));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(Resample, ZeroTargetRateIsRefused) {
    // Both an empty and a non-empty input must be refused, so the rate check has to run before any
    // early return for empty input.
    for (std::size_t count : {0u, 100u}) {
        auto out = resample(std::vector<float>(count, 0.0f), 16000, 0);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), VoxCpmError::Kind::Resampler);
        EXPECT_EQ(out.error().message(),
                  "Resampler error: Invalid resample_ratio provided: 0. resample_ratio must be > 0");
    }
    // A zero source rate is refused with the same error kind; its message is not checked.
    auto from_zero = resample(std::vector<float>(10, 0.0f), 0, 16000);
    ASSERT_FALSE(from_zero);
    EXPECT_EQ(from_zero.error().kind(), VoxCpmError::Kind::Resampler);
}

}  // namespace
}  // namespace tessalin
