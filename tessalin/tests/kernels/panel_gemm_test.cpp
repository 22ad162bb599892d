// The panel product of many rows (panel_gemm) against a float64 reference and the f32 product of
// the same values, and bit for bit against its plain loops: both element types, the right operand
// as a kept panel copy, as a [n, k] weight or as a [k, n] matrix; f32 and bfloat16 rows, row
// counts that leave short tiles, output counts that leave part of the last panel empty, odd inner
// sizes and sums longer than one block; a bias; the sums accumulated into the output. Then the steps it takes over from the separate
// ones, bit for bit: gated and normalised rows, and the sum into a residual (scaled or not, in
// place or not). Then the same bits on any number of threads of either pool, and the rounding of
// its stores.

#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernel_fixtures.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/linear_rows.hpp"
#include "kernels/panel_gemm.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using kernels::KernelIsa;
using kernels::ProductThreads;
using kernels::RowSource;

enum class GemmRight { Panels, Weight, Columns };

struct ManyRowCase {
    std::int64_t m, n, k;
    bool bf16;       // the type of the right operand, the bias and the output
    bool bf16_rows;  // the type of the left operand
    GemmRight right;
    bool bias;
    std::int64_t padding;  // extra elements between the rows of a and of c
};

std::string many_row_case_name(const ManyRowCase& c) {
    static const char* rights[] = {"panels", "weight", "columns"};
    return std::string(c.bf16 ? "bf16" : "f32") + " m " + std::to_string(c.m) + " n " + std::to_string(c.n) + " k " +
           std::to_string(c.k) + " " + rights[static_cast<int>(c.right)] + (c.bf16_rows ? " bf16 rows" : " f32 rows") +
           (c.bias ? " bias" : "") + " padding " + std::to_string(c.padding);
}

const ManyRowCase kManyRowCases[] = {
    {1, 1, 1, false, false, GemmRight::Weight, false, 0},
    {5, 17, 33, true, true, GemmRight::Panels, true, 0},
    {22, 1280, 64, true, true, GemmRight::Panels, false, 3},
    {22, 70, 333, true, true, GemmRight::Panels, true, 0},
    {23, 100, 1031, false, false, GemmRight::Panels, true, 2},
    {87, 40, 2050, true, true, GemmRight::Weight, true, 0},
    {87, 33, 257, true, false, GemmRight::Weight, false, 1},
    {130, 96, 129, false, false, GemmRight::Columns, true, 4},
    {200, 45, 77, true, true, GemmRight::Columns, false, 0},
    {301, 40, 700, false, false, GemmRight::Weight, false, 0},
    // bfloat16 rows too many to widen once for all the threads: each share widens its own.
    {4200, 20, 1001, true, true, GemmRight::Columns, true, 0},
};

torch::Tensor padded(const torch::Tensor& values, std::int64_t padding) {
    torch::Tensor wide = torch::empty({values.size(0), values.size(1) + padding}, values.options());
    wide.narrow(1, 0, values.size(1)).copy_(values);
    return wide.narrow(1, 0, values.size(1));
}

struct ManyRowOperands {
    torch::Tensor a;      // the left operand as the product reads it, rows padded
    torch::Tensor w;      // [n, k], the weight the product multiplies by (transposed)
    torch::Tensor right;  // w, or w's [k, n] transpose laid out as rows
    std::optional<kernels::PackedLinearWeight> packed;
    torch::Tensor bias;
};

ManyRowOperands many_row_operands(const ManyRowCase& c, const torch::Tensor& a) {
    const auto type = c.bf16 ? torch::kBFloat16 : torch::kFloat32;
    ManyRowOperands in;
    in.a = padded(a, c.padding);
    in.w = (torch::randn({c.n, c.k}) * 0.1).to(type);
    in.right = c.right == GemmRight::Columns ? in.w.t().contiguous() : in.w;
    if (c.right == GemmRight::Panels) in.packed = kernels::PackedLinearWeight::pack(in.w);
    in.bias = c.bias ? torch::randn({c.n}).to(type) : torch::Tensor();
    return in;
}

ManyRowOperands many_row_operands(const ManyRowCase& c) {
    return many_row_operands(c, (torch::randn({c.m, c.k}) * 2.0).to(c.bf16_rows ? torch::kBFloat16 : torch::kFloat32));
}

kernels::ElementType gemm_element_type(const torch::Tensor& t) {
    return t.scalar_type() == torch::kBFloat16 ? kernels::ElementType::BFloat16 : kernels::ElementType::Float32;
}

// How a call reads its rows and where its outputs go, past the operands.
struct ManyRowCall {
    RowSource rows = RowSource::Rows;
    std::int64_t k = 0;     // of the product (the rows hold 2k for gated ones)
    const float* gain = nullptr;
    float eps = 0.0f;
    torch::Tensor residual;  // undefined for none
    bool in_place = false;   // the residual is the output
    std::optional<float> scale;
    bool in_f32 = false;     // the residual added to the f32 sums
};

ManyRowCall rows_made(RowSource rows, std::int64_t k, const float* gain = nullptr, float eps = 0.0f) {
    ManyRowCall call;
    call.rows = rows;
    call.k = k;
    call.gain = gain;
    call.eps = eps;
    return call;
}

ManyRowCall added_to(const torch::Tensor& residual, bool in_place, std::optional<float> scale, bool in_f32 = false) {
    ManyRowCall call;
    call.residual = residual;
    call.in_place = in_place;
    call.scale = scale;
    call.in_f32 = in_f32;
    return call;
}

// The product on `isa` (any but AVX2 runs the plain loops) and `threads`.
torch::Tensor many_row_product(const ManyRowCase& c, const ManyRowOperands& in, KernelIsa isa,
                               ProductThreads threads = ProductThreads::Compute, const ManyRowCall& call = {}) {
    const auto type = c.bf16 ? torch::kBFloat16 : torch::kFloat32;
    torch::Tensor out = call.in_place ? call.residual.clone()
                                      : padded(torch::full({c.m, c.n}, std::nan(""), torch::TensorOptions().dtype(type)),
                                               c.padding);  // must all be written
    kernels::PanelGemmArgs args;
    args.type = c.bf16 ? kernels::ElementType::BFloat16 : kernels::ElementType::Float32;
    args.a = in.a.data_ptr();
    args.a_type = gemm_element_type(in.a);
    args.lda = in.a.stride(0);
    args.row_source = call.rows;
    args.gain = call.gain;
    args.eps = call.eps;
    if (in.packed) {
        args.panels = in.packed->panels().data_ptr();
    } else {
        args.b = in.right.data_ptr();
        args.ldb = in.right.stride(0);
        args.b_transposed = c.right == GemmRight::Weight;
    }
    args.bias = c.bias ? in.bias.data_ptr() : nullptr;
    args.c = out.data_ptr();
    args.ldc = out.stride(0);
    if (call.residual.defined()) {
        args.residual = call.in_place ? out.data_ptr() : call.residual.data_ptr();
        args.ldr = call.in_place ? out.stride(0) : call.residual.stride(0);
        args.scaled = call.scale.has_value();
        args.scale = call.scale.value_or(1.0f);
        args.residual_in_f32 = call.in_f32;
    }
    args.m = c.m;
    args.n = c.n;
    args.k = call.k > 0 ? call.k : c.k;
    kernels::panel_gemm(args, isa, threads);
    return out;
}

bool many_row_body_runs() {
    if (kernels::panel_gemm_runs_on(KernelIsa::Avx2)) return true;
    std::printf("note: AVX2 not run here, the many-row panel product is not tested\n");
    return false;
}

TEST(PanelGemm, MatchesTheReferenceAndItsPlainLoops) {
    if (!many_row_body_runs()) return;
    c10::InferenceMode inference;
    torch::manual_seed(21);
    for (const ManyRowCase& c : kManyRowCases) {
        SCOPED_TRACE(many_row_case_name(c));
        const ManyRowOperands in = many_row_operands(c);
        if (c.right == GemmRight::Panels) {
            ASSERT_TRUE(in.packed.has_value());
        }
        const torch::Tensor y = many_row_product(c, in, KernelIsa::Avx2);
        // The same multiply-adds in the same order: the same bits, NaN nowhere.
        EXPECT_TRUE(torch::equal(y, many_row_product(c, in, KernelIsa::Portable)));
        kernels_test::expect_product_matches(y, in.a, in.w, in.bias, c.bf16);
        // Accumulated into c in f32: c + a wᵀ + b rounded once.
        const auto type = c.bf16 ? torch::kBFloat16 : torch::kFloat32;
        const torch::Tensor start = padded(torch::randn({c.m, c.n}).to(type), c.padding);
        const ManyRowCall accumulate = added_to(start, true, std::nullopt, true);
        const torch::Tensor sum = many_row_product(c, in, KernelIsa::Avx2, ProductThreads::Compute, accumulate);
        EXPECT_TRUE(torch::equal(sum, many_row_product(c, in, KernelIsa::Portable, ProductThreads::Compute, accumulate)));
        const torch::Tensor rows = in.a.to(torch::kFloat64);
        const torch::Tensor w = in.w.to(torch::kFloat64);
        torch::Tensor expected = torch::matmul(rows, w.t()) + start.to(torch::kFloat64);
        torch::Tensor magnitude = torch::matmul(rows.abs(), w.abs().t()) + start.to(torch::kFloat64).abs();
        if (c.bias) {
            expected += in.bias.to(torch::kFloat64);
            magnitude += in.bias.to(torch::kFloat64).abs();
        }
        EXPECT_LE(kernels_test::worst_ratio(sum, expected, magnitude, c.bf16 ? kernels_test::kBf16Relative : 0.0, 1e-5),
                  1.0);
    }
}

// The rows it makes and the sums it adds must be those of the separate steps, bit for bit: the
// gated rows of fused_silu_mul, the normalised ones of fused_rms_norm, the sum into the residual
// of fused_scaled_add (into another tensor or in place).
TEST(PanelGemm, TakesOverTheSeparateStepsBitForBit) {
    if (!many_row_body_runs()) return;
    c10::InferenceMode inference;
    torch::manual_seed(23);
    const ManyRowCase cases[] = {
        {22, 300, 333, true, true, GemmRight::Panels, true, 0},
        {22, 70, 96, false, false, GemmRight::Panels, false, 2},
        {130, 96, 129, false, false, GemmRight::Weight, true, 0},
        {87, 45, 1030, true, true, GemmRight::Weight, false, 1},
    };
    for (const ManyRowCase& c : cases) {
        SCOPED_TRACE(many_row_case_name(c));
        const auto type = c.bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Portable}) {
            const torch::Tensor gate_up = (torch::randn({c.m, 2 * c.k}) * 3.0).to(type);
            const ManyRowOperands gated_in = many_row_operands(c, gate_up);
            ManyRowOperands separate = many_row_operands(c, fused_silu_mul(gate_up, c.k));
            separate.w = gated_in.w;
            separate.right = gated_in.right;
            separate.packed = gated_in.packed;
            separate.bias = gated_in.bias;
            const torch::Tensor y = many_row_product(c, separate, isa);
            EXPECT_TRUE(torch::equal(many_row_product(c, gated_in, isa, ProductThreads::Compute,
                                                      rows_made(RowSource::Gated, c.k)),
                                     y))
                << "gated " << kernels::isa_name(isa);

            const torch::Tensor h = (torch::randn({c.m, c.k}) * 4.0).to(type);
            const torch::Tensor gain_weight = (torch::rand({c.k}) + 0.5).to(type);
            const std::vector<float> gain = [&] {
                const torch::Tensor g = gain_weight.to(torch::kFloat32).contiguous();
                return std::vector<float>(g.data_ptr<float>(), g.data_ptr<float>() + c.k);
            }();
            ManyRowOperands normed_in = separate;
            normed_in.a = padded(h, c.padding);
            ManyRowOperands normed_separate = separate;
            normed_separate.a = padded(fused_rms_norm(h, gain_weight, 1e-5f), c.padding);
            EXPECT_TRUE(torch::equal(many_row_product(c, normed_in, isa, ProductThreads::Compute,
                                                      rows_made(RowSource::Normed, 0, gain.data(), 1e-5f)),
                                     many_row_product(c, normed_separate, isa)))
                << "normed " << kernels::isa_name(isa);

            const torch::Tensor residual = padded(torch::randn({c.m, c.n}).to(type), c.padding);
            for (const std::optional<float> scale : {std::optional<float>(), std::optional<float>(0.35f)})
                for (const bool in_place : {false, true}) {
                    const torch::Tensor sum =
                        many_row_product(c, separate, isa, ProductThreads::Compute,
                                         added_to(residual, in_place, scale));
                    const std::optional<double> factor = scale ? std::optional<double>(*scale) : std::nullopt;
                    EXPECT_TRUE(torch::equal(sum, fused_scaled_add(residual.contiguous(), y.contiguous(), factor)))
                        << "residual " << kernels::isa_name(isa) << (scale ? " scaled" : "")
                        << (in_place ? " in place" : "");
                }
        }
    }
}

// A call under load gets fewer threads than the same call on a quiet machine, and a pass may run
// the product on either pool: the same bits every time.
TEST(PanelGemm, ResultDoesNotDependOnTheThreadsOrThePool) {
    if (!many_row_body_runs()) return;
    c10::InferenceMode inference;
    torch::manual_seed(22);
    const ManyRowCase cases[] = {
        {22, 1001, 515, true, true, GemmRight::Panels, true, 0},
        {87, 200, 1500, true, true, GemmRight::Panels, false, 0},
        {301, 130, 700, false, false, GemmRight::Weight, false, 0},
        {200, 96, 2000, false, false, GemmRight::Columns, true, 0},
    };
    for (const ManyRowCase& c : cases) {
        const ManyRowOperands in = many_row_operands(c);
        const torch::Tensor one = [&] {
            testing::ThreadCount count(1);
            return many_row_product(c, in, KernelIsa::Avx2);
        }();
        for (const int threads : {3, 8})
            for (const auto pool : {ProductThreads::Compute, ProductThreads::Library}) {
                testing::ThreadCount count(threads);
                EXPECT_TRUE(torch::equal(one, many_row_product(c, in, KernelIsa::Avx2, pool)))
                    << many_row_case_name(c) << " threads " << threads
                    << (pool == ProductThreads::Library ? " library pool" : " compute pool");
            }
    }
}

// The AVX2 stores round each f32 sum to bfloat16 with their own vector code.
TEST(PanelGemm, RoundsEachSumOnceToNearestEven) {
    if (!many_row_body_runs()) return;
    c10::InferenceMode inference;
    const torch::Tensor x = kernels_test::product_rounding_rows();
    const torch::Tensor w = kernels_test::product_rounding_weight();
    const ManyRowCase c{x.size(0), 1, 1, true, true, GemmRight::Weight, false, 0};
    ManyRowOperands in;
    in.a = x;
    in.w = w;
    in.right = w;
    const torch::Tensor y = many_row_product(c, in, KernelIsa::Avx2);
    EXPECT_TRUE(kernels_test::rounds_as_the_library(y, x, w)) << y;
}

}  // namespace
}  // namespace tessalin
