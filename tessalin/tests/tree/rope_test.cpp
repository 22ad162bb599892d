// LongRoPE tables against values worked out by hand.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "minicpm4/rope.hpp"

namespace tessalin {
namespace {

// Builds a config with theta 10000 and "longrope" scaling. RopeScalingConfig takes the long
// factors before the short ones, so this helper's (short, long) argument order is swapped when it
// is passed on.
MiniCpm4Config rope_config(std::uint64_t max_positions, std::uint64_t original, std::vector<float> short_factor,
                           std::vector<float> long_factor) {
    MiniCpm4Config config;
    config.max_position_embeddings = max_positions;
    config.rope_theta = 10000.0f;
    config.rope_scaling = RopeScalingConfig{"longrope", std::move(long_factor), std::move(short_factor), original};
    return config;
}

// Holds one max_positions by head_dim table each for cos and sin, stored row by row, so entry (p,
// j) sits at p * head_dim + j.
struct Tables {
    std::vector<float> cos, sin;
};

Tables tables_for(const LongRopeSettings& settings) {
    const std::size_t count = settings.max_positions * settings.head_dim;
    // Every slot starts at -7 so that a slot the fill skipped cannot pass as a computed value. The
    // tests below expect every slot to be overwritten, including the zeros of an odd trailing
    // column.
    Tables tables{std::vector<float>(count, -7.0f), std::vector<float>(count, -7.0f)};
    fill_long_rope_tables(settings, tables.cos, tables.sin);
    return tables;
}

// The expected values follow sqrt(1 + ln(L/O) / ln O), floored at 1, with 1 used whenever the
// result is not a number. For 8 and 2: ln 4 / ln 2 = 2, which gives sqrt 3.
TEST(RopeScaling, MagnitudeFloorAndNotANumber) {
    struct Case {
        std::uint64_t max_positions, original;
        double expected;
    };
    for (const Case& c : {
             Case{32768, 4096, 1.118033988749895},  // sqrt(1 + ln 8 / ln 4096) = sqrt(1.25)
             Case{8, 2, std::sqrt(3.0)},
             Case{4096, 4096, 1.0},
             Case{1024, 4096, 1.0},  // sqrt of a value below 1 is floored to 1
             Case{5, 0, 1.0},        // ln(inf) / ln(0) is not a number
             Case{0, 0, 1.0},
         }) {
        // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the scaling has to be
        // computed in double, not float.
        EXPECT_DOUBLE_EQ(long_rope_scaling(c.max_positions, c.original), c.expected)
            << c.max_positions << " / " << c.original;
    }
}

TEST(RopeTables, ShortFactorBranch) {
    // L = 3 < O = 4: short factors, magnitude 1. Frequencies 1 and 1/10000^(2/4) = 0.01.
    const auto config = rope_config(3, 4, {1.0f, 2.0f}, {9.0f, 9.0f});
    // Comparing addresses requires the selection to return a reference into the config itself, not
    // a copy of the factor list.
    EXPECT_EQ(&select_rope_factors(config), &config.rope_scaling.short_factor);
    // A head width of 4 gives two frequencies, one for each of the two factors.
    const auto settings = long_rope_settings(config, 4);
    EXPECT_DOUBLE_EQ(settings.scaling, 1.0);
    const auto t = tables_for(settings);
    // Row 0: cos = magnitude, sin = 0.
    EXPECT_EQ(std::vector<float>(t.cos.begin(), t.cos.begin() + 4), std::vector<float>(4, 1.0f));
    EXPECT_EQ(std::vector<float>(t.sin.begin(), t.sin.begin() + 4), std::vector<float>(4, 0.0f));
    // Row 2: angles 2*1/1 = 2 and 2*0.01/2 = 0.01; columns i and i + 2 agree.
    const std::vector<float> cos_row2{static_cast<float>(-0.4161468365471424), static_cast<float>(0.9999500004166653),
                                      static_cast<float>(-0.4161468365471424), static_cast<float>(0.9999500004166653)};
    const std::vector<float> sin_row2{static_cast<float>(0.9092974268256817), static_cast<float>(0.009999833334166664),
                                      static_cast<float>(0.9092974268256817), static_cast<float>(0.009999833334166664)};
    // Row 2 starts at 2 * 4 = 8, and with L = 3 it is the last row, so it runs to the end.
    EXPECT_EQ(std::vector<float>(t.cos.begin() + 8, t.cos.end()), cos_row2);
    EXPECT_EQ(std::vector<float>(t.sin.begin() + 8, t.sin.end()), sin_row2);
}

TEST(RopeTables, EqualLengthsTakeTheShortFactors) {
    const auto config = rope_config(4, 4, {1.0f}, {2.0f});
    // Only L strictly greater than O switches to the long factors, so 4 and 4 keep the short ones.
    EXPECT_EQ(&select_rope_factors(config), &config.rope_scaling.short_factor);
}

TEST(RopeTables, LongFactorBranchIsScaled) {
    // L = 8 > O = 2: long factors, magnitude sqrt(1 + ln 4 / ln 2) = sqrt 3.
    const auto config = rope_config(8, 2, {9.0f, 9.0f}, {0.5f, 4.0f});
    EXPECT_EQ(&select_rope_factors(config), &config.rope_scaling.long_factor);
    const auto t = tables_for(long_rope_settings(config, 4));
    const float magnitude = static_cast<float>(std::sqrt(3.0));
    // Row 0 has angle zero, so cos equals the magnitude itself in every column and sin is 0.
    EXPECT_EQ(t.cos[0], magnitude);
    EXPECT_EQ(t.cos[3], magnitude);
    EXPECT_EQ(t.sin[1], 0.0f);
    // Row 3: angles 3*1/0.5 = 6 and 3*0.01/4 = 0.0075, each times sqrt 3 then rounded.
    const std::size_t row3 = 3 * 4;
    EXPECT_EQ(t.cos[row3 + 0], static_cast<float>(1.6630637203964067));
    EXPECT_EQ(t.cos[row3 + 1], static_cast<float>(1.7320020938682605));
    EXPECT_EQ(t.sin[row3 + 0], static_cast<float>(-0.4839618393027097));
    EXPECT_EQ(t.sin[row3 + 1], static_cast<float>(0.01299025927228669));
    // The second half of a row repeats the first half, because column i and column i + head_dim/2
    // share a frequency.
    EXPECT_EQ(t.cos[row3 + 2], t.cos[row3 + 0]);
    EXPECT_EQ(t.sin[row3 + 3], t.sin[row3 + 1]);
}

TEST(RopeTables, NotANumberMagnitudeFallsBackToOne) {
    // O = 0 takes the long factors, and the magnitude's ln(inf)/ln(0) is not a number.
    const auto config = rope_config(3, 0, {9.0f}, {1.0f});
    const auto settings = long_rope_settings(config, 2);
    EXPECT_DOUBLE_EQ(settings.scaling, 1.0);
    const auto t = tables_for(settings);
    // Index 4 is row 2, column 0: angle 2 * 1 / 1 = 2 and magnitude 1, so the value is plain cos
    // 2.
    EXPECT_EQ(t.cos[2 * 2], static_cast<float>(std::cos(2.0)));
    // Index 5 is row 2, column 1. With head_dim 2 this column repeats column 0, so it carries sin
    // 2.
    EXPECT_EQ(t.sin[2 * 2 + 1], static_cast<float>(std::sin(2.0)));
}

TEST(RopeTables, OddLastColumnStaysZero) {
    // head_dim 5 gives 5 / 2 = 2 frequencies, so there are two factors. Columns 0 to 3 form the
    // two repeated halves, and column 4 is left over.
    LongRopeSettings settings{.max_positions = 2, .head_dim = 5, .theta = 10000.0, .factors = {1.0, 1.0}, .scaling = 1.0};
    const auto t = tables_for(settings);
    EXPECT_EQ(t.cos[4], 0.0f);
    EXPECT_EQ(t.cos[9], 0.0f);
    EXPECT_EQ(t.sin[9], 0.0f);
    // Row 0, column 2 is the repeat of column 0: cos 0 times scaling 1.
    EXPECT_EQ(t.cos[2], 1.0f);
    // Index 5 is row 1, column 0, with angle 1 * 1 / 1 = 1.
    EXPECT_EQ(t.cos[5], static_cast<float>(std::cos(1.0)));
    EXPECT_EQ(t.cos[7], t.cos[5]);  // column 2 = column 0 + half
}

TEST(RopeTables, ModuleUploadsBothTablesAsFloat32) {
    const auto config = rope_config(8, 2, {9.0f, 9.0f}, {0.5f, 4.0f});
    const auto settings = long_rope_settings(config, 4);
    MiniCpmLongRope rope(settings, ComputeDevice::cpu());
    const auto expected = tables_for(settings);
    ASSERT_EQ(rope.cos.scalar_type(), torch::kFloat32);
    // The table shape is {max_positions, head_dim} = {8, 4}, so 32 values are read from each
    // tensor.
    EXPECT_EQ(rope.cos.sizes().vec(), (std::vector<std::int64_t>{8, 4}));
    EXPECT_EQ(std::vector<float>(rope.cos.data_ptr<float>(), rope.cos.data_ptr<float>() + 32), expected.cos);
    EXPECT_EQ(std::vector<float>(rope.sin.data_ptr<float>(), rope.sin.data_ptr<float>() + 32), expected.sin);
    EXPECT_EQ(rope.head_dim, 4u);
    // Neither table is exposed through parameters().
    EXPECT_TRUE(rope.parameters().empty());
}

}  // namespace
}  // namespace tessalin
