/*
 * Tests append_mono, which turns one block of samples in any SampleFormat into mono floats
 * appended to a vector. convert_one pushes a single sample through it to check each format's
 * scaling. The second test checks equal-weight channel averaging for interleaved and planar
 * layouts, and a block of zero frames.
 */
#include "audio/mixdown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessalin {
namespace {

template <class T>
float convert_one(SampleFormat format, T value) {
    const ChannelSamples channel{&value, 1};
    std::vector<float> out;
    append_mono({format, 1, std::span<const ChannelSamples>(&channel, 1)}, out);
    EXPECT_EQ(out.size(), 1u);
    // Returns NaN when nothing was appended, so a failed size check does not also read past an
    // empty vector.
    return out.empty() ? std::numeric_limits<float>::quiet_NaN() : out[0];
}

TEST(AppendMono, ScalesEachFormat) {
    using F = SampleFormat;
    EXPECT_EQ(convert_one<std::uint8_t>(F::U8, 128), 0.0f);
    EXPECT_EQ(convert_one<std::uint8_t>(F::U8, 0), -1.0f);
    // Unsigned formats subtract the midpoint and divide by it: (255 - 128) / 128 = 0.9921875, and
    // U16 gives (49152 - 32768) / 32768 = 0.5.
    EXPECT_EQ(convert_one<std::uint8_t>(F::U8, 255), 0.9921875f);
    EXPECT_EQ(convert_one<std::uint16_t>(F::U16, 0), -1.0f);
    EXPECT_EQ(convert_one<std::uint16_t>(F::U16, 49152), 0.5f);
    EXPECT_EQ(convert_one<std::uint32_t>(F::U24, 0), -1.0f);
    EXPECT_EQ(convert_one<std::uint32_t>(F::U24, 8388608 + 4194304), 0.5f);
    EXPECT_EQ(convert_one<std::uint32_t>(F::U32, 0), -1.0f);
    EXPECT_EQ(convert_one<std::uint32_t>(F::U32, 0xFFFFFFFFu), 1.0f);  // rounds up in float
    // S8 and S16 divide by their largest positive value, so their minimum lands just below -1.
    EXPECT_EQ(convert_one<std::int8_t>(F::S8, 127), 1.0f);
    EXPECT_FLOAT_EQ(convert_one<std::int8_t>(F::S8, -128), -128.0f / 127.0f);
    EXPECT_EQ(convert_one<std::int16_t>(F::S16, 32767), 1.0f);
    EXPECT_FLOAT_EQ(convert_one<std::int16_t>(F::S16, -32768), -1.0000305f);
    // S24 and S32 divide by 2^23 and 2^31 instead, so their minimum is exactly -1.
    EXPECT_EQ(convert_one<std::int32_t>(F::S24, -8388608), -1.0f);
    EXPECT_EQ(convert_one<std::int32_t>(F::S24, 4194304), 0.5f);
    EXPECT_EQ(convert_one<std::int32_t>(F::S32, std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(convert_one<std::int32_t>(F::S32, 1 << 30), 0.5f);
    EXPECT_EQ(convert_one<float>(F::F32, 1.5f), 1.5f);  // floats are not clamped
    EXPECT_EQ(convert_one<double>(F::F64, -2.25), -2.25f);
}

TEST(AppendMono, AveragesChannelsWithEqualWeight) {
    // Interleaved stereo: frames (1, 0), (0.5, -0.5), (-1, -1).
    const float stereo[] = {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, -1.0f};
    // Both channels read the same buffer, offset by one sample and stepping two, so each takes
    // every other value.
    const ChannelSamples interleaved[] = {{stereo, 2}, {stereo + 1, 2}};
    std::vector<float> out = {7.0f};  // appended to, not replaced
    append_mono({SampleFormat::F32, 3, interleaved}, out);
    EXPECT_EQ(out, (std::vector<float>{7.0f, 0.5f, 0.0f, -1.0f}));

    // Six planar channels, the low-frequency one included: the plain mean.
    const std::int16_t planes[6][2] = {{32767, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {32767, -32767}};
    ChannelSamples six[6];
    // Planar: each channel has its own array with a step of 1. Frame 0 is (32767 + 32767) / 32767
    // / 6 = 2/6.
    for (int c = 0; c < 6; ++c) six[c] = {planes[c], 1};
    out.clear();
    append_mono({SampleFormat::S16, 2, six}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0], 2.0f / 6.0f);
    EXPECT_FLOAT_EQ(out[1], -1.0f / 6.0f);

    out.clear();
    append_mono({SampleFormat::S16, 0, six}, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tessalin
