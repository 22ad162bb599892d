// The default compute type against float32, end to end: the first patch of a sentence on a
// generated model of moderate width (bfloat16 weights, zero start noise), synthesized once in
// the default type and once in float32 from the same weights. On this model a bfloat16
// computation whose products accumulate in f32 comes within 38 dB of the float32 audio (38 to
// 44 dB over four seeds); the same computation with the tensor library's own bfloat16 products
// on a processor without AVX-512, which round their partial sums to bfloat16, within 27 dB (27
// to 36).

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

using testing::ScopedEnv;

// The first patch's samples in the compute type `dtype` names (none: the default).
std::vector<float> first_patch(const std::optional<std::string>& dtype) {
    ScopedEnv type("SONAREL_DTYPE", dtype);
    auto wrapper = VoxCpm2Wrapper::load(PRECISION_MODEL_DIR);
    EXPECT_TRUE(wrapper.has_value()) << wrapper.error().message();
    if (!wrapper) return {};
    auto samples = wrapper->generate("Hello world, this is a longer sentence to speak.", GenerateRequest{});
    EXPECT_TRUE(samples.has_value()) << samples.error().message();
    return samples ? std::move(*samples) : std::vector<float>{};
}

TEST(ComputePrecision, DefaultTypeIsAsCloseToFloat32AsProductsAccumulatedInF32) {
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    ScopedEnv force("VOXCPM_FORCE_LEN", "1");
    const std::vector<float> exact = first_patch("float32");
    const std::vector<float> fast = first_patch(std::nullopt);
    ASSERT_EQ(fast.size(), exact.size());
    ASSERT_FALSE(exact.empty());
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        ASSERT_TRUE(std::isfinite(fast[i])) << "sample " << i;
        signal += static_cast<double>(exact[i]) * exact[i];
        noise += (static_cast<double>(fast[i]) - exact[i]) * (static_cast<double>(fast[i]) - exact[i]);
    }
    const double snr = 10.0 * std::log10(signal / noise);
    std::printf("note: first patch in the default type %.1f dB from float32\n", snr);
    EXPECT_GE(snr, 33.0);
}

}  // namespace
}  // namespace tessalin
