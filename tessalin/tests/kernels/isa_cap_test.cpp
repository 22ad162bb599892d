// The instruction-set cap's setting: every level by its name, no cap when unset or empty, and any
// other text an error that names the accepted values; and the levels in order, each within the
// processor's best.

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernels/isa_cap.hpp"
#include "kernels/kernel_isa.hpp"

namespace tessalin {
namespace {

using kernels::KernelIsa;

TEST(IsaCapSetting, NamesEveryLevelAndRefusesOtherText) {
    struct Case {
        std::optional<std::string> value;
        std::optional<KernelIsa> cap;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"portable", KernelIsa::Portable},
                          Case{"avx2", KernelIsa::Avx2}, Case{"avx512", KernelIsa::Avx512},
                          Case{"avx512_bf16", KernelIsa::Avx512Bf16}}) {
        const auto parsed = kernels::isa_cap_from_setting(c.value);
        ASSERT_TRUE(parsed.has_value()) << c.value.value_or("(unset)");
        EXPECT_EQ(*parsed, c.cap) << c.value.value_or("(unset)");
    }
    for (const char* text : {"AVX2", "avx2 ", "sse4", "avx512bf16", "native"}) {
        const auto parsed = kernels::isa_cap_from_setting(std::string(text));
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().message(), std::string("Invalid config: SONAREL_MAX_CPU_ISA must be portable, avx2, "
                                                        "avx512 or avx512_bf16, got \"") +
                                                text + "\"");
    }
}

TEST(IsaCapSetting, TheProcessRunsNoLevelAboveTheProcessor) {
    const KernelIsa best = kernels::best_isa();
    EXPECT_LE(best, kernels::machine_isa());
    for (const KernelIsa isa : {KernelIsa::Portable, KernelIsa::Avx2, KernelIsa::Avx512, KernelIsa::Avx512Bf16})
        EXPECT_EQ(kernels::isa_supported(isa), isa <= best) << kernels::isa_name(isa);
    if (const auto& cap = kernels::process_isa_cap().setting; cap && cap->has_value()) {
        EXPECT_EQ(best, std::min(**cap, kernels::machine_isa()));
    }
}

}  // namespace
}  // namespace tessalin
