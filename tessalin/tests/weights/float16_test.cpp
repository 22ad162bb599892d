/*
 * Tests conversion of float32 and bfloat16 data to IEEE half precision, and of float32 to
 * bfloat16. Both the scalar helpers and the byte-buffer converters are exercised, on the software
 * path and on whatever best_conversion_path reports. Table cases pin round-to-nearest-even,
 * overflow to infinity, subnormals, flushing of f32 denormals and NaN quieting with the payload
 * kept. Exhaustive sweeps cover all 65536 half and bf16 patterns. When F16C is present, every f32
 * pattern is also converted on both paths and the results compared. Chunked buffer conversion must
 * give the same bytes whether it runs on one thread or on the default pool.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <atomic>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "weights/float16.hpp"
#include "support/raw_bytes.hpp"

namespace tessalin {
namespace {

// Lays the floats out in native byte order, four bytes each, which is the input form the buffer
// converters take.
std::vector<std::byte> bytes_of_f32(const std::vector<float>& values) {
    std::vector<std::byte> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

using testing::halves_of;

// bit_cast lets a case name an exact NaN or denormal pattern that no float literal can express.
float f32_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// 65504 is the largest finite half and the next step would be 65536, so the midpoint is 65520.
// Below it, 65519 rounds down to 0x7BFF. At the tie, 0x7BFF is odd, so rounding goes up to the
// even 0x7C00, which is infinity.
TEST(Float16, F32ToF16AtTheEdges) {
    struct Case {
        const char* what;
        float in;
        std::uint16_t out;
    };
    // NaN rows: the f32 mantissa is shifted right by 13 bits. 0x7FC02000 keeps 0x200 (the quiet
    // bit) plus 0x1, giving 0x7E01. The signalling 0x7F802000 keeps only 0x1 and gains the quiet
    // bit, which also gives 0x7E01. 0xFF800001 loses all its payload in the shift, yet still ends
    // as NaN 0xFE00 rather than infinity.
    const Case cases[] = {
        {"one", 1.0f, 0x3C00},
        {"largest finite", 65504.0f, 0x7BFF},
        {"rounds down to largest finite", 65519.0f, 0x7BFF},
        {"overflows at 65520", 65520.0f, 0x7C00},
        {"negative overflow", -70000.0f, 0xFC00},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
        {"negative infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
        {"tie 1 + 2^-11 goes to even", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {"tie 1 + 3*2^-11 goes to even (up)", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
        {"just above the tie rounds up", std::nextafter(1.0f + std::ldexp(1.0f, -11), 2.0f), 0x3C01},
        {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
        {"largest subnormal", std::ldexp(1023.0f, -24), 0x03FF},
        {"subnormal rounding up into the normals", std::ldexp(2047.0f, -25), 0x0400},
        {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
        {"2^-25 is a tie to zero", std::ldexp(1.0f, -25), 0x0000},
        {"just above 2^-25 becomes the smallest subnormal", std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
        {"1.5 * 2^-24 is a tie to even (2)", std::ldexp(3.0f, -25), 0x0002},
        {"negative tiny keeps the sign", -std::ldexp(1.0f, -30), 0x8000},
        {"negative zero", -0.0f, 0x8000},
        {"quiet NaN payload", f32_from_bits(0x7FC02000), 0x7E01},
        {"signalling NaN gets the quiet bit", f32_from_bits(0x7F802000), 0x7E01},
        {"NaN with only low payload bits", f32_from_bits(0xFF800001), 0xFE00},
        {"f32 denormal flushes to zero", f32_from_bits(0x00000001), 0x0000},
    };
    // If the best path is Software, this loop simply runs the software path twice. The scalar
    // helper is checked on every pass as well.
    for (const ConversionPath path : {ConversionPath::Software, best_conversion_path()}) {
        for (const Case& c : cases) {
            const auto out = halves_of(convert_f32_to_f16(bytes_of_f32({c.in}), path));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], c.out) << c.what << " (path " << static_cast<int>(path) << ")";
            EXPECT_EQ(f32_to_f16_bits(c.in), c.out) << c.what;
        }
    }
}

// Each of the 65536 halves must widen exactly and narrow back to the same bits; NaNs come back
// with the quiet bit 0x0200 added. For example, 0xFD01 has mantissa 0x101, which shifted left by
// 13 is 0x202000. With the quiet bit 0x400000 that makes 0x602000, so the f32 is 0xFFE02000.
TEST(Float16, F16WidensExactlyAndBack) {
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto bits = static_cast<std::uint16_t>(h);
        const float wide = f16_bits_to_f32(bits);
        // A NaN has an all-ones exponent and a non-zero mantissa; infinities take the exact
        // branch.
        const bool nan = (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0;
        if (nan) {
            ASSERT_TRUE(std::isnan(wide));
            ASSERT_EQ(f32_to_f16_bits(wide), bits | 0x0200) << h;  // quieted, payload and sign kept
        } else {
            ASSERT_EQ(f32_to_f16_bits(wide), bits) << h;
        }
    }
    EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(f16_bits_to_f32(0xC000), -2.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_bits_to_f32(0xFD01)), 0xFFE02000u);  // sNaN made quiet
}

// Every f32 bit pattern through the F16C instructions and through the software routine, in
// runs of 64 Ki patterns spread over oneTBB's pool (sanitizer builds take every 61st run).
TEST(Float16, SoftwareMatchesF16cOnEveryF32) {
    if (best_conversion_path() != ConversionPath::F16c) GTEST_SKIP() << "no F16C on this processor";
    // 2^32 patterns split into runs of 2^16 gives 65536 runs.
    constexpr std::size_t kRun = 1 << 16;
    constexpr std::size_t kRuns = (1ull << 32) / kRun;
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kStride = 61;
#else
    constexpr std::size_t kStride = 1;
#endif
    std::atomic<std::uint64_t> first_mismatch{~0ull};
    // The range counts strided run numbers, and run * kStride recovers the real run. With a stride
    // of 61 that is 65536 / 61 = 1074 runs.
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, kRuns / kStride),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
        // These buffers are allocated once per task and reused for every run in its range.
        std::vector<std::byte> in(kRun * 4), hw(kRun * 2), sw(kRun * 2);
        for (std::size_t run = r.begin(); run != r.end(); ++run) {
            const std::uint64_t base = static_cast<std::uint64_t>(run * kStride) * kRun;
            for (std::size_t i = 0; i < kRun; ++i) {
                const auto bits = static_cast<std::uint32_t>(base + i);
                std::memcpy(in.data() + 4 * i, &bits, 4);
            }
            f32_run_to_f16(in.data(), hw.data(), kRun, ConversionPath::F16c);
            f32_run_to_f16(in.data(), sw.data(), kRun, ConversionPath::Software);
            // A whole-run memcmp is the fast path; elements are scanned one by one only when the
            // run differs somewhere.
            if (std::memcmp(hw.data(), sw.data(), hw.size()) == 0) continue;
            for (std::size_t i = 0; i < kRun; ++i)
                if (std::memcmp(hw.data() + 2 * i, sw.data() + 2 * i, 2) != 0) {
                    // On failure, compare_exchange_weak reloads seen, so the loop stops once a
                    // value no larger than base + i is stored. The atomic therefore ends at the
                    // smallest mismatching pattern across all tasks.
                    std::uint64_t seen = first_mismatch.load();
                    while (base + i < seen && !first_mismatch.compare_exchange_weak(seen, base + i)) {
                    }
                    // Later elements of this run are larger patterns, so only the run's first
                    // mismatch can lower the minimum.
                    break;
                }
        }
    });
    // ~0 is the sentinel meaning no pattern differed.
    EXPECT_EQ(first_mismatch.load(), ~0ull) << "first f32 pattern that differs: " << std::hex << first_mismatch.load();
}

// Every bf16 pattern is converted on both paths, and the two outputs must agree. For example,
// 0x477F has exponent 142, which is 2^15, times 1.9921875, giving 65280; that value is exact in
// half as 0x7BF8. In 0x7F81, mantissa 1 becomes 0x10000 in f32, which shifts down to 8, and with
// the quiet bit that gives 0x7E08. 0x3380 has exponent 103, which is 2^-24.
TEST(Float16, Bf16ToF16EveryPatternBothPaths) {
    std::vector<std::byte> in(65536 * 2);
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
        const auto bits = static_cast<std::uint16_t>(b);
        std::memcpy(in.data() + 2 * b, &bits, 2);
    }
    const auto sw = halves_of(convert_bf16_to_f16(in, ConversionPath::Software));
    const auto hw = halves_of(convert_bf16_to_f16(in, best_conversion_path()));
    ASSERT_EQ(sw.size(), 65536u);
    EXPECT_EQ(sw, hw);
    EXPECT_EQ(sw[0x3F80], 0x3C00);  // 1.0
    EXPECT_EQ(sw[0x477F], 0x7BF8);  // 65280
    EXPECT_EQ(sw[0x4780], 0x7C00);  // 65536 overflows
    EXPECT_EQ(sw[0x7FC0], 0x7E00);  // quiet NaN stays NaN
    EXPECT_EQ(sw[0x7F81], 0x7E08);  // signalling NaN: quiet, payload kept
    EXPECT_EQ(sw[0xFF80], 0xFC00);  // -inf
    EXPECT_EQ(sw[0x3380], 0x0001);  // 2^-24: smallest subnormal
}

// bf16 keeps the upper 16 bits of an f32 and rounds on the lower 16 with ties to even. 0x3F818000
// has the odd upper half 0x3F81, so the tie goes up to 0x3F82. 0x7F7FFFFF carries into the
// exponent and becomes infinity. The payload of 0x7F800001 lies only in the dropped half, so it
// needs the quiet bit 0x0040 to stay NaN.
TEST(Float16, F32ToBf16RoundsToNearestEven) {
    struct Case {
        std::uint32_t in;
        std::uint16_t out;
    };
    const Case cases[] = {
        {0x3F800000, 0x3F80},  // 1.0
        {0x3F808000, 0x3F80},  // tie, even stays
        {0x3F818000, 0x3F82},  // tie, odd goes up
        {0x3F808001, 0x3F81},  // above the tie
        {0x7F7FFFFF, 0x7F80},  // largest f32 rounds to infinity
        {0xFF800000, 0xFF80},  // -inf
        {0x7FC00001, 0x7FC0},  // NaN
        {0x7F800001, 0x7FC0},  // signalling NaN with low payload becomes quiet, not infinity
        {0x80000000, 0x8000},  // -0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_bf16_bits(f32_from_bits(c.in)), c.out) << std::hex << c.in;
        const auto bytes = convert_f32_to_bf16(bytes_of_f32({f32_from_bits(c.in)}));
        EXPECT_EQ(halves_of(bytes), std::vector<std::uint16_t>{c.out}) << std::hex << c.in;
    }
    // A bf16 value widened and narrowed again comes back unchanged (NaNs quieted).
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
        const auto bits = static_cast<std::uint16_t>(b);
        // A bf16 NaN is any magnitude above the infinity pattern 0x7F80.
        const bool nan = (bits & 0x7FFF) > 0x7F80;
        ASSERT_EQ(f32_to_bf16_bits(bf16_bits_to_f32(bits)), nan ? (bits | 0x0040) : bits) << b;
    }
}

TEST(Float16, ChunkedConversionIgnoresPartialTailAndThreadCount) {
    // Three chunks and a bit, plus a partial trailing element.
    const std::size_t count = 3 * kConversionChunkElements + 17;
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * 0.37f - 5000.0f;
    auto in = bytes_of_f32(values);
    // These two bytes are half of an f32 element; the converter drops them, so the output stays
    // count * 2 bytes.
    in.push_back(std::byte{0x7F});
    in.push_back(std::byte{0x7F});
    std::vector<std::byte> one_thread;
    // An arena of one thread forces serial execution, and its output must equal the default pool's
    // byte for byte.
    oneapi::tbb::task_arena(1).execute([&] { one_thread = convert_f32_to_f16(in); });
    const auto many = convert_f32_to_f16(in);
    ASSERT_EQ(many.size(), count * 2);
    EXPECT_EQ(one_thread, many);
    const auto halves = halves_of(many);
    // Sampled elements are checked against the scalar helper, so chunking also agrees with the
    // per-value rounding.
    for (std::size_t i = 0; i < count; i += 4099) ASSERT_EQ(halves[i], f32_to_f16_bits(values[i])) << i;
    // A single byte is less than one bf16 element, so the output is empty.
    EXPECT_TRUE(convert_bf16_to_f16(std::vector<std::byte>(1)).empty());
}

}  // namespace
}  // namespace tessalin
