// The panel kernel (a weight's packed copy against a few dozen rows) against a float64
// reference and the tensor library's linear: both element types, row counts that fill one tile,
// split into several and leave short tiles, output counts that leave part of the last panel
// empty and odd inner sizes that leave the last bfloat16 pair half empty; and the cases where
// the copy must not be used.

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernel_fixtures.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/linear_rows.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using kernels::KernelIsa;
using kernels::PackedLinearWeight;

bool panel_kernel_here(bool bf16) {
    const bool here = kernels::panel_kernel_supported(bf16 ? kernels::ElementType::BFloat16
                                                           : kernels::ElementType::Float32);
    if (!here) std::printf("note: no panel kernel for %s here, its path is not tested\n", bf16 ? "bfloat16" : "float32");
    return here;
}

struct PanelCase {
    std::int64_t rows;
    std::int64_t n;
    std::int64_t k;
    bool bias;
};

const PanelCase kPanelCases[] = {
    {8, 16, 32, false},   {9, 1, 1, true},      {11, 17, 33, true},  {22, 70, 96, true},  {22, 1280, 64, false},
    {24, 48, 129, false}, {25, 31, 250, true},  {32, 33, 130, true}, {47, 5, 17, false},  {64, 100, 1031, true},
};

TEST(PanelMatmul, MatchesTheReference) {
    c10::InferenceMode inference;
    torch::manual_seed(5);
    for (const bool bf16 : {false, true}) {
        if (!panel_kernel_here(bf16)) continue;
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const PanelCase& c : kPanelCases) {
            SCOPED_TRACE(::testing::Message() << (bf16 ? "bf16" : "f32") << " rows " << c.rows << " n " << c.n << " k "
                                            << c.k << " bias " << c.bias);
            const torch::Tensor x = torch::randn({c.rows, c.k}).to(type);
            const torch::Tensor w = (torch::randn({c.n, c.k}) * 0.1).to(type);
            const torch::Tensor b = c.bias ? torch::randn({c.n}).to(type) : torch::Tensor();
            const auto packed = PackedLinearWeight::pack(w);
            ASSERT_TRUE(packed.has_value());
            auto y = kernels::linear_rows(x, w, b, KernelIsa::Avx512, 64, &*packed);
            ASSERT_TRUE(y.has_value());
            ASSERT_EQ(y->scalar_type(), type);
            ASSERT_EQ(y->sizes(), (torch::IntArrayRef{c.rows, c.n}));
            kernels_test::expect_product_matches(*y, x, w, b, bf16);
        }
    }
}

TEST(PanelMatmul, KeepsLeadingDimensionsAndReadsStridedRows) {
    c10::InferenceMode inference;
    if (!panel_kernel_here(false)) return;
    torch::manual_seed(3);
    const torch::Tensor wide = torch::randn({2, 11, 40});
    const torch::Tensor x = wide.narrow(2, 5, 19);  // 22 rows 40 apart, 19 used
    const torch::Tensor w = torch::randn({10, 19});
    const auto packed = PackedLinearWeight::pack(w);
    auto y = kernels::linear_rows(x, w, torch::Tensor(), KernelIsa::Avx512, 32, &*packed);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->sizes(), (torch::IntArrayRef{2, 11, 10}));
    EXPECT_TRUE(torch::allclose(*y, torch::linear(x, w), 1e-5, 1e-5));
}

TEST(PanelMatmul, ResultDoesNotDependOnTheThreadCount) {
    c10::InferenceMode inference;
    torch::manual_seed(11);
    for (const bool bf16 : {false, true}) {
        if (!panel_kernel_here(bf16)) continue;
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        const torch::Tensor x = torch::randn({22, 515}).to(type);
        const torch::Tensor w = torch::randn({1001, 515}).to(type);
        const auto packed = PackedLinearWeight::pack(w);
        const auto product_on = [&](int threads) {
            testing::ThreadCount count(threads);
            return *kernels::linear_rows(x, w, {}, KernelIsa::Avx512, 32, &*packed);
        };
        const torch::Tensor one = product_on(1);
        for (const int threads : {3, 4, 8})
            EXPECT_TRUE(torch::equal(one, product_on(threads))) << (bf16 ? "bf16" : "f32") << " threads " << threads;
    }
}

// The gated product makes silu(gate) * up while it copies the rows, each thread for the columns it
// copies: it must give the product of the separately gated rows bit for bit, whatever the thread
// count, also where an odd width leaves the last bfloat16 pair half empty.
TEST(PanelMatmul, GatedProductEqualsTheProductOfTheGatedRows) {
    c10::InferenceMode inference;
    torch::manual_seed(13);
    for (const bool bf16 : {false, true}) {
        if (!panel_kernel_here(bf16)) continue;
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const std::int64_t width : {96, 333}) {
            const torch::Tensor gate_up = (torch::randn({2, 11, 2 * width}) * 3.0).to(type);
            const torch::Tensor w = (torch::randn({70, width}) * 0.1).to(type);
            const torch::Tensor b = torch::randn({70}).to(type);
            const auto packed = PackedLinearWeight::pack(w);
            ASSERT_TRUE(packed.has_value());
            const torch::Tensor expected =
                *kernels::linear_rows(fused_silu_mul(gate_up, width), w, b, KernelIsa::Avx512, 64, &*packed);
            for (const int count : {1, 3}) {
                testing::ThreadCount threads(count);
                const auto gated = kernels::gated_linear_rows(gate_up, width, w, b, KernelIsa::Avx512, 64, &*packed);
                ASSERT_TRUE(gated.has_value());
                EXPECT_EQ(gated->sizes(), (torch::IntArrayRef{2, 11, 70}));
                EXPECT_TRUE(torch::equal(*gated, expected))
                    << (bf16 ? "bf16" : "f32") << " width " << width << " threads " << count;
            }
            // Too few rows for the panels, or rows it cannot read in place: the caller gates them itself.
            EXPECT_FALSE(kernels::gated_linear_rows(gate_up.narrow(1, 0, 2).contiguous(), width, w, b, KernelIsa::Avx512, 64, &*packed));
            EXPECT_FALSE(kernels::gated_linear_rows(gate_up.transpose(0, 1), width, w, b, KernelIsa::Avx512, 64, &*packed));
        }
    }
}

// A copy that no longer matches its weight would give the old weight's products: once the
// weight is written in place or is another tensor, the products follow the weight itself.
TEST(PanelMatmul, ALapsedCopyIsNotUsed) {
    if (!panel_kernel_here(false)) return;
    torch::manual_seed(13);
    torch::Tensor w = torch::randn({40, 24});
    const torch::Tensor x = torch::randn({22, 24});
    const auto packed = PackedLinearWeight::pack(w);
    ASSERT_TRUE(packed.has_value());
    EXPECT_TRUE(packed->matches(w));
    {
        torch::NoGradGuard no_grad;
        w.mul_(-2.0);  // as a checkpoint load writes a parameter
    }
    EXPECT_FALSE(packed->matches(w));
    c10::InferenceMode inference;
    const torch::Tensor other = torch::randn({40, 24});
    for (const torch::Tensor& weight : {w, other}) {
        auto y = kernels::linear_rows(x, weight, {}, KernelIsa::Avx512, 32, &*packed);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(torch::allclose(*y, torch::linear(x, weight), 1e-5, 1e-5));
    }
}

TEST(PanelMatmul, PacksOnlyWhatTheKernelTakes) {
    c10::InferenceMode inference;
    EXPECT_FALSE(PackedLinearWeight::pack(torch::Tensor()).has_value());
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({4, 8}, torch::kFloat64)).has_value());
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({8, 4}).t()).has_value());  // strided
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({2, 3, 4})).has_value());
}

}  // namespace
}  // namespace tessalin
