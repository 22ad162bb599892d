// The panel kernel (a weight's packed copy against a few dozen rows) against a float64
// reference and the f32 product of the same values, on every body this processor runs (the
// AVX-512 levels) and on the plain stand-in in each body's row layout: both element types, row
// counts that fill one tile, split into several and leave short tiles, output counts that leave part of the last panel
// empty and odd inner sizes that leave the last bfloat16 pair half empty; its rounding; the
// products through linear_rows on every instruction set, gated or not, whatever the thread
// count; and the cases where the copy must not be used.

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

// The instruction sets to test that this processor runs and whose products take the panel copy
// (AVX2 and above), or (with `bodies`) that have a panel body of their own (the AVX-512 levels).
std::vector<KernelIsa> panel_isas(bool bodies = false) {
    std::vector<KernelIsa> isas;
    for (const KernelIsa isa : kernels_test::isas_to_test())
        if (bodies ? kernels::panel_body_runs_on(isa) : kernels::panel_kernel_runs_on(isa)) isas.push_back(isa);
    if (isas.empty()) std::printf("note: no panel %s here, its paths are not tested\n", bodies ? "body" : "kernel");
    return isas;
}

// x [rows, k] · wᵀ + b on the panel body of `isa` (or the plain stand-in, on that body's row
// layout) over every panel of w's copy, the rows copied into the layout first.
torch::Tensor body_product(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& b, KernelIsa isa,
                           bool stand_in) {
    const auto type = x.scalar_type() == torch::kBFloat16 ? kernels::ElementType::BFloat16
                                                          : kernels::ElementType::Float32;
    const auto packed = PackedLinearWeight::pack(w);
    EXPECT_TRUE(packed.has_value());
    if (!packed) return torch::Tensor();
    const std::int64_t rows = x.size(0);
    const std::int64_t k = x.size(1);
    const std::int64_t n = w.size(0);
    const kernels::PanelRowLayout layout = kernels::panel_row_layout(type, isa);
    kernels::RowMatmulArgs rows_args;
    rows_args.type = type;
    rows_args.x = x.data_ptr();
    rows_args.x_stride = x.stride(0);
    rows_args.rows = rows;
    rows_args.k = k;
    const torch::Tensor tiles = torch::empty({kernels::packed_rows_bytes(type, layout, rows, k)}, torch::kUInt8);
    kernels::pack_rows_for_panels(rows_args, layout, tiles.data_ptr(), 0, kernels::packed_rows_units(type, layout, k));
    torch::Tensor y = torch::empty({rows, n}, x.options());
    kernels::PanelMatmulArgs args;
    args.type = type;
    args.x_tiles = tiles.data_ptr();
    args.panels = packed->panels().data_ptr();
    args.bias = b.defined() ? b.data_ptr() : nullptr;
    args.y = y.data_ptr();
    args.y_stride = n;
    args.rows = rows;
    args.n = n;
    args.k = k;
    if (stand_in)
        kernels::row_matmul_panels_portable(args, layout, 0, kernels::panel_count(n));
    else
        kernels::row_matmul_panels(args, 0, kernels::panel_count(n), isa);
    return y;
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

TEST(PanelMatmul, EveryBodyMatchesTheReference) {
    c10::InferenceMode inference;
    torch::manual_seed(5);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const KernelIsa isa : {KernelIsa::Avx512, KernelIsa::Avx512Bf16}) {
            for (const bool stand_in : {false, true}) {
                if (!stand_in && !kernels::panel_body_runs_on(isa)) continue;
                for (const PanelCase& c : kPanelCases) {
                    SCOPED_TRACE(::testing::Message() << (bf16 ? "bf16 " : "f32 ") << kernels::isa_name(isa)
                                                      << (stand_in ? " stand-in" : "") << " rows " << c.rows << " n "
                                                      << c.n << " k " << c.k << " bias " << c.bias);
                    const torch::Tensor x = torch::randn({c.rows, c.k}).to(type);
                    const torch::Tensor w = (torch::randn({c.n, c.k}) * 0.1).to(type);
                    const torch::Tensor b = c.bias ? torch::randn({c.n}).to(type) : torch::Tensor();
                    const torch::Tensor y = body_product(x, w, b, isa, stand_in);
                    ASSERT_TRUE(y.defined());
                    kernels_test::expect_product_matches(y, x, w, b, bf16);
                }
            }
        }
    }
}

// Each body rounds its f32 sums to bfloat16 with its own vector code.
TEST(PanelMatmul, RoundsEachSumOnceToNearestEven) {
    c10::InferenceMode inference;
    const torch::Tensor x = kernels_test::product_rounding_rows();
    const torch::Tensor w = kernels_test::product_rounding_weight();
    for (const KernelIsa isa : panel_isas(true)) {
        const torch::Tensor y = body_product(x, w, torch::Tensor(), isa, false);
        EXPECT_TRUE(kernels_test::rounds_as_the_library(y, x, w)) << kernels::isa_name(isa) << "\n" << y;
    }
}

// linear_rows on a packed copy, with its row copies shared among the threads, on every
// instruction set: the panel bodies (panel_gemm on AVX2) from the threshold on, the row kernel below it and where no
// body runs.
TEST(PanelMatmul, LinearRowsOnTheCopyMatchesTheReference) {
    c10::InferenceMode inference;
    torch::manual_seed(7);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        const torch::Tensor w = (torch::randn({100, 1031}) * 0.1).to(type);
        const torch::Tensor b = torch::randn({100}).to(type);
        const auto packed = PackedLinearWeight::pack(w);
        if (!packed) continue;
        for (const KernelIsa isa : kernels_test::isas_to_test()) {
            for (const std::int64_t rows : {std::int64_t{2}, kernels::panel_rows_threshold(isa), std::int64_t{22}, std::int64_t{64}}) {
                SCOPED_TRACE(::testing::Message() << (bf16 ? "bf16 " : "f32 ") << kernels::isa_name(isa) << " rows " << rows);
                const torch::Tensor x = torch::randn({rows, 1031}).to(type);
                const auto y = kernels::linear_rows(x, w, b, isa, 64, &*packed);
                ASSERT_TRUE(y.has_value());
                kernels_test::expect_product_matches(*y, x, w, b, bf16);
            }
        }
    }
}

TEST(PanelMatmul, KeepsLeadingDimensionsAndReadsStridedRows) {
    c10::InferenceMode inference;
    torch::manual_seed(3);
    const torch::Tensor wide = torch::randn({2, 11, 40});
    const torch::Tensor x = wide.narrow(2, 5, 19);  // 22 rows 40 apart, 19 used
    const torch::Tensor w = torch::randn({10, 19});
    const auto packed = PackedLinearWeight::pack(w);
    for (const KernelIsa isa : panel_isas()) {
        auto y = kernels::linear_rows(x, w, torch::Tensor(), isa, 32, &*packed);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->sizes(), (torch::IntArrayRef{2, 11, 10}));
        EXPECT_TRUE(torch::allclose(*y, torch::linear(x, w), 1e-5, 1e-5)) << kernels::isa_name(isa);
    }
}

TEST(PanelMatmul, ResultDoesNotDependOnTheThreadCount) {
    c10::InferenceMode inference;
    torch::manual_seed(11);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        const torch::Tensor x = torch::randn({22, 515}).to(type);
        const torch::Tensor w = torch::randn({1001, 515}).to(type);
        const auto packed = PackedLinearWeight::pack(w);
        for (const KernelIsa isa : panel_isas()) {
            const auto product_on = [&](int threads) {
                testing::ThreadCount count(threads);
                return *kernels::linear_rows(x, w, {}, isa, 32, &*packed);
            };
            const torch::Tensor one = product_on(1);
            for (const int threads : {3, 4, 8})
                EXPECT_TRUE(torch::equal(one, product_on(threads)))
                    << (bf16 ? "bf16 " : "f32 ") << kernels::isa_name(isa) << " threads " << threads;
        }
    }
}

// The gated product makes silu(gate) * up while it copies the rows, each thread for the columns it
// copies (pairs of columns in a bfloat16 row layout, single ones in an f32 one): it must give the
// product of the separately gated rows bit for bit, whatever the thread count, also where an odd
// width leaves the last bfloat16 pair half empty.
TEST(PanelMatmul, GatedProductEqualsTheProductOfTheGatedRows) {
    c10::InferenceMode inference;
    torch::manual_seed(13);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const std::int64_t width : {96, 333}) {
            const torch::Tensor gate_up = (torch::randn({2, 11, 2 * width}) * 3.0).to(type);
            const torch::Tensor w = (torch::randn({70, width}) * 0.1).to(type);
            const torch::Tensor b = torch::randn({70}).to(type);
            const auto packed = PackedLinearWeight::pack(w);
            for (const KernelIsa isa : panel_isas()) {
                ASSERT_TRUE(packed.has_value());
                const torch::Tensor expected =
                    *kernels::linear_rows(fused_silu_mul(gate_up, width), w, b, isa, 64, &*packed);
                for (const int count : {1, 3}) {
                    testing::ThreadCount threads(count);
                    const auto gated = kernels::gated_linear_rows(gate_up, width, w, b, isa, 64, &*packed);
                    ASSERT_TRUE(gated.has_value());
                    EXPECT_EQ(gated->sizes(), (torch::IntArrayRef{2, 11, 70}));
                    EXPECT_TRUE(torch::equal(*gated, expected)) << (bf16 ? "bf16 " : "f32 ") << kernels::isa_name(isa)
                                                                << " width " << width << " threads " << count;
                }
                // Too few rows for the panels, or rows it cannot read in place: the caller gates them itself.
                const std::int64_t few = kernels::panel_rows_threshold(isa) - 1;
                if (few > 0) {
                    EXPECT_FALSE(kernels::gated_linear_rows(gate_up.reshape({-1, 2 * width}).narrow(0, 0, few), width,
                                                            w, b, isa, 64, &*packed));
                }
                EXPECT_FALSE(kernels::gated_linear_rows(gate_up.transpose(0, 1), width, w, b, isa, 64, &*packed));
            }
        }
    }
}

// A copy that no longer matches its weight would give the old weight's products: once the
// weight is written in place or is another tensor, the products follow the weight itself.
TEST(PanelMatmul, ALapsedCopyIsNotUsed) {
    const auto isas = panel_isas();
    if (isas.empty()) return;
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
        auto y = kernels::linear_rows(x, weight, {}, isas.back(), 32, &*packed);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(torch::allclose(*y, torch::linear(x, weight), 1e-5, 1e-5));
    }
}

TEST(PanelMatmul, PacksOnlyWhatTheKernelTakes) {
    c10::InferenceMode inference;
    // Any float32 or bfloat16 [N, K] weight on a processor with AVX2.
    const bool bodies = kernels::panel_kernel_runs_on(kernels::best_isa());
    EXPECT_EQ(PackedLinearWeight::pack(torch::randn({4, 8})).has_value(), bodies);
    EXPECT_EQ(PackedLinearWeight::pack(torch::randn({4, 8}).to(torch::kBFloat16)).has_value(), bodies);
    EXPECT_FALSE(PackedLinearWeight::pack(torch::Tensor()).has_value());
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({4, 8}, torch::kFloat64)).has_value());
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({8, 4}).t()).has_value());  // strided
    EXPECT_FALSE(PackedLinearWeight::pack(torch::randn({2, 3, 4})).has_value());
}

}  // namespace
}  // namespace tessalin
