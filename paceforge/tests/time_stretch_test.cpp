/*
 * Unit tests of the time-stretch stage: stretch_geometry must give the listed frame length,
 * synthesis hop, search radius and analysis hop for common rates, and time_stretch must give the
 * listed output lengths. Speeds within 0.02 of 1, and NaN, must copy the input unchanged; other
 * speeds are clamped to 0.5 through 2. Silence must stay silent, and a tone must keep its pitch
 * and level. Each expected length follows the count in ZeroInputGivesZeroOutput: one frame, plus
 * one synthesis hop per whole analysis hop in (length − frame + radius).
 */
#include "delivery/time_stretch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace paceforge {
namespace {

// The sine has half amplitude and its first sample is exactly zero, which KeepsPitchAndLevel
// relies on when it checks the first output sample.
std::vector<float> tone(double frequency, std::uint32_t rate, std::size_t count) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return s;
}

TEST(StretchGeometry, MatchesCommonRates) {
    // In this table the frame is 40 ms of samples with a floor of 256, so 6000 Hz gives 240,
    // raised to 256. The synthesis hop is half a frame and the search radius is 8 ms, so 6000 Hz
    // gives 48. The analysis hop is the synthesis hop times the speed, rounded half up: at 22050
    // Hz, 441 × 1.5 = 661.5 becomes 662 and 441 × 0.5 = 220.5 becomes 221.
    const struct {
        std::uint32_t rate;
        std::int64_t n, h, delta, ha_half, ha_one_and_half, ha_double;
    } cases[] = {
        {6000, 256, 128, 48, 64, 192, 256},     {8000, 320, 160, 64, 80, 240, 320},
        {11025, 440, 220, 88, 110, 330, 440},   {16000, 640, 320, 128, 160, 480, 640},
        {22050, 882, 441, 176, 221, 662, 882},  {44100, 1764, 882, 352, 441, 1323, 1764},
        {48000, 1920, 960, 384, 480, 1440, 1920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const StretchGeometry g = stretch_geometry(c.rate, 1.5f);
        EXPECT_EQ(g.frame_length, c.n);
        EXPECT_EQ(g.synthesis_hop, c.h);
        EXPECT_EQ(g.search_radius, c.delta);
        EXPECT_EQ(g.analysis_hop, c.ha_one_and_half);
        EXPECT_EQ(stretch_geometry(c.rate, 0.5f).analysis_hop, c.ha_half);
        EXPECT_EQ(stretch_geometry(c.rate, 2.0f).analysis_hop, c.ha_double);
    }
    // Very low rates keep the 256-sample floor and a search radius of at least one sample.
    const StretchGeometry low = stretch_geometry(100, 1.5f);
    EXPECT_EQ(low.frame_length, 256);
    EXPECT_EQ(low.search_radius, 1);
}

TEST(TimeStretch, OutputLengths) {
    const float inf = std::numeric_limits<float>::infinity();
    // Take 48000 Hz at 1.25: the frame is 1920, the hop 960, the radius 384 and the analysis hop
    // 1200. (96000 − 1920 + 384) / 1200 = 78 hops, so the output is 1920 + 78 × 960 = 76800. At
    // 44100 Hz, 3528 samples are exactly two 1764-sample frames, the shortest input that gets
    // stretched.
    const struct {
        std::uint32_t rate;
        std::size_t length;
        float speed;
        std::size_t expected;
    } cases[] = {
        {44100, 3527, 1.5f, 3527},     // shorter than two frames: unchanged
        {44100, 3528, 1.5f, 2646},
        {48000, 96000, 1.25f, 76800},  // 2 s -> 1.6 s
        {44100, 44100, 0.5f, 86436},
        {16000, 16000, 1.02f, 16000},  // within 0.02 of 1: unchanged
        {16000, 16000, 0.98f, 16000},
        {16000, 16000, 5.0f, 8320},    // acts as 2.0
        {16000, 16000, inf, 8320},
        {16000, 16000, 0.0f, 31360},   // acts as 0.5
        {16000, 16000, -3.0f, 31360},
        {16000, 16000, -inf, 31360},
        {16000, 0, 1.5f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.length << " samples, speed " << c.speed);
        EXPECT_EQ(time_stretch(tone(300, c.rate, c.length), c.rate, c.speed).size(), c.expected);
    }
}

TEST(TimeStretch, SpeedsNextToOneAreCopiedUnlessJustOutside) {
    const std::vector<float> in = tone(300, 16000, 16000);
    EXPECT_EQ(time_stretch(in, 16000, 1.02f), in);
    EXPECT_EQ(time_stretch(in, 16000, 0.98f), in);
    // The next float above 1.02 already leaves the copy band, so the 0.02 bound is inclusive on
    // both sides.
    EXPECT_NE(time_stretch(in, 16000, 1.0200001f).size(), in.size());
}

TEST(TimeStretch, ZeroInputGivesZeroOutput) {
    const std::vector<float> out = time_stretch(std::vector<float>(16000, 0.0f), 16000, 1.5f);
    ASSERT_EQ(out.size(), 640u + 32u * 320u);  // K = (16000 - 640 + 128) / 480 = 32
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(TimeStretch, KeepsPitchAndLevel) {
    // A 441 Hz tone sped up by 1.5 is shorter but still 441 Hz: count zero crossings in the
    // interior, where frames overlap fully and the windows add up to one.
    const std::uint32_t rate = 44100;
    const std::vector<float> out = time_stretch(tone(441, rate, rate * 2), rate, 1.5f);
    EXPECT_EQ(out.front(), 0.0f);
    const std::size_t from = 4410, to = out.size() - 4410;
    int crossings = 0;
    double peak = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
        peak = std::max(peak, std::abs(double(out[i])));
    }
    const double frequency = crossings / 2.0 / (double(to - from) / rate);
    EXPECT_NEAR(frequency, 441.0, 5.0);
    EXPECT_NEAR(peak, 0.5, 0.05);
}

TEST(TimeStretch, NanSpeedLeavesTheSamplesUnchanged) {
    const std::vector<float> in = tone(300, 16000, 16000);
    EXPECT_EQ(time_stretch(in, 16000, std::numeric_limits<float>::quiet_NaN()), in);
}

}  // namespace
}  // namespace paceforge
