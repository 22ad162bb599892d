// The model's bfloat16 products accumulate in f32 on every processor: the widened product, and
// the routed products on whichever path this process takes, against the float64 product of the
// same values at tile edges, with bias, accumulation and strided or transposed operands; each
// routed operation (products, batched products, linear layers, convolutions) within a rounding of
// its f32 result, and with the same bits on any number of threads; the tensor library's own
// bfloat16 product used only where it accumulates in f32 (under the avx2 cap it rounds its partial
// sums, as on a processor without AVX-512); and sizes that make no product are errors.

#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernels/bf16_products.hpp"
#include "kernels/widened_gemm.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

const std::uint16_t* bits(const torch::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

// The worst |actual - expected| over (2^-8 |expected| + 1e-5 magnitude): at most 1 when every
// output is within a rounding of the exact sum, allowing the f32 accumulation order where terms
// cancel. `magnitude` is the sum of the terms' sizes.
double worst_ratio(const torch::Tensor& actual, const torch::Tensor& expected, const torch::Tensor& magnitude) {
    const torch::Tensor a = actual.to(torch::kFloat64);
    const torch::Tensor e = expected.to(torch::kFloat64);
    const torch::Tensor bound = e.abs() / 256.0 + magnitude.to(torch::kFloat64) * 1e-5 + 1e-30;
    return ((a - e).abs() / bound).max().item<double>();
}

torch::Tensor bf16_values(std::vector<std::int64_t> shape, double scale = 1.0) {
    return (torch::randn(shape) * scale).to(torch::kBFloat16);
}

struct GemmCase {
    std::int64_t m, k, n;
    bool transposed;  // b is [n, k]
    bool bias;
    bool accumulate;
    std::int64_t row_padding;  // extra elements between a's rows
};

// One tile, tile edges (128) and several tiles each way, inner sizes long enough for rounded
// partial sums to show.
const GemmCase kGemmCases[] = {
    {1, 1, 1, false, false, false, 0},     {3, 5, 7, true, true, false, 0},     {128, 64, 128, false, false, true, 0},
    {129, 33, 130, false, true, true, 3},  {200, 4096, 300, false, false, false, 0}, {257, 1024, 129, true, true, false, 5},
    {65, 4096, 1024, true, false, false, 0}, {1000, 48, 40, false, true, true, 0},
};

torch::Tensor run_widened(const GemmCase& c, const torch::Tensor& a, const torch::Tensor& b, const torch::Tensor& bias,
                          torch::Tensor out) {
    kernels::WidenedGemmArgs args;
    args.a = bits(a);
    args.lda = a.stride(0);
    args.b = bits(b);
    args.ldb = b.stride(0);
    args.b_transposed = c.transposed;
    args.bias = bias.defined() ? bits(bias) : nullptr;
    args.c = static_cast<std::uint16_t*>(out.data_ptr());
    args.ldc = out.stride(0);
    args.accumulate = c.accumulate;
    args.m = c.m;
    args.n = c.n;
    args.k = c.k;
    kernels::widened_gemm(args);
    return out;
}

struct GemmOperands {
    torch::Tensor a, b, bias, start;
};

GemmOperands gemm_operands_of(const GemmCase& c) {
    return {bf16_values({c.m, c.k + c.row_padding}).narrow(1, 0, c.k),
            c.transposed ? bf16_values({c.n, c.k}, 0.1) : bf16_values({c.k, c.n}, 0.1),
            c.bias ? bf16_values({c.n}) : torch::Tensor(), bf16_values({c.m, c.n})};
}

std::string gemm_case_name(const GemmCase& c) {
    return "m " + std::to_string(c.m) + " k " + std::to_string(c.k) + " n " + std::to_string(c.n) +
           (c.transposed ? " transposed" : "") + (c.bias ? " bias" : "") + (c.accumulate ? " accumulating" : "");
}

// How far y is from the float64 product of the case's operands, in roundings (at most 1).
double gemm_error(const GemmCase& c, const GemmOperands& in, const torch::Tensor& y) {
    const torch::Tensor b_kn = (c.transposed ? in.b.t() : in.b).to(torch::kFloat64);
    torch::Tensor expected = torch::matmul(in.a.to(torch::kFloat64), b_kn);
    torch::Tensor magnitude = torch::matmul(in.a.to(torch::kFloat64).abs(), b_kn.abs());
    if (c.bias) {
        expected += in.bias.to(torch::kFloat64);
        magnitude += in.bias.to(torch::kFloat64).abs();
    }
    if (c.accumulate) {
        expected += in.start.to(torch::kFloat64);
        magnitude += in.start.to(torch::kFloat64).abs();
    }
    return worst_ratio(y, expected, magnitude);
}

TEST(WidenedGemm, MatchesTheF32ProductOfTheSameValues) {
    c10::InferenceMode inference;
    torch::manual_seed(3);
    for (const GemmCase& c : kGemmCases) {
        SCOPED_TRACE(gemm_case_name(c));
        const GemmOperands in = gemm_operands_of(c);
        EXPECT_LE(gemm_error(c, in, run_widened(c, in.a, in.b, in.bias, in.start.clone())), 1.0);
    }
}

// The routed products on this process's path: the library's tiles where it computes them (up to
// 512 columns, at least 1,024 rows where the product has them, narrower ones for few rows, and
// tiles too small for its accumulating path widened), the widened product elsewhere. A bias goes
// through a linear layer, whose weight is transposed.
TEST(Bf16Products, RoutedProductsMatchTheFloat64ProductAcrossTileEdges) {
    c10::InferenceMode inference;
    torch::manual_seed(7);
    const GemmCase cases[] = {
        {3, 5, 7, true, true, false, 0},        {2500, 40, 700, true, true, false, 3},
        {1100, 300, 530, false, false, true, 0}, {130, 2048, 700, true, false, false, 0},
        {2100, 64, 1030, false, false, false, 2},
    };
    for (const GemmCase& c : cases) {
        SCOPED_TRACE(gemm_case_name(c));
        const GemmOperands in = gemm_operands_of(c);
        torch::Tensor y;
        if (c.bias) {
            y = kernels::library_linear(in.a, in.b, in.bias);
        } else {
            y = in.start.clone();
            kernels::matmul_into(y, in.a, c.transposed ? in.b.t() : in.b, c.accumulate);
        }
        EXPECT_LE(gemm_error(c, in, y), 1.0);
    }
}

TEST(WidenedGemm, ResultDoesNotDependOnTheThreadCount) {
    c10::InferenceMode inference;
    torch::manual_seed(4);
    const GemmCase c{700, 515, 390, false, true, true, 0};
    const torch::Tensor a = bf16_values({c.m, c.k});
    const torch::Tensor b = bf16_values({c.k, c.n}, 0.1);
    const torch::Tensor bias = bf16_values({c.n});
    const torch::Tensor start = bf16_values({c.m, c.n});
    const auto product_on = [&](int threads) {
        testing::ThreadCount count(threads);
        return run_widened(c, a, b, bias, start.clone());
    };
    const torch::Tensor one = product_on(1);
    for (const int threads : {2, 3, 8}) EXPECT_TRUE(torch::equal(one, product_on(threads))) << threads << " threads";
}

// One routed operation: its bfloat16 result, the f64 result on the same values, and the size of
// the summed terms.
struct Routed {
    const char* name;
    std::function<torch::Tensor(const std::function<torch::Tensor(const torch::Tensor&)>& as)> run;
};

// Every routed operation, on shapes whose sums the library's own threading splits by the team
// where it is handed them whole (products of few outputs over a long sum, one such matrix batched).
std::vector<Routed> routed_operations() {
    const torch::Tensor a = bf16_values({150, 4096});
    const torch::Tensor b = bf16_values({4096, 70}, 0.05);
    const torch::Tensor weight = bf16_values({70, 4096}, 0.05);
    const torch::Tensor bias = bf16_values({70});
    const torch::Tensor out = bf16_values({150, 70});
    const torch::Tensor q = bf16_values({2, 4, 37, 64});
    const torch::Tensor keys = bf16_values({2, 4, 64, 300});
    const torch::Tensor long_rows = bf16_values({1, 100, 4096});
    const torch::Tensor long_columns = bf16_values({1, 4096, 128}, 0.05);
    const torch::Tensor signal = bf16_values({2, 256, 90});
    const torch::Tensor full_taps = bf16_values({96, 256, 7}, 0.05);
    const torch::Tensor depthwise_taps = bf16_values({256, 1, 7});
    const torch::Tensor channel_bias = bf16_values({256});
    return {
        {"matmul", [=](const auto& as) { return kernels::matmul(as(a), as(b)); }},
        {"matmul of a transposed weight", [=](const auto& as) { return kernels::matmul(as(a), as(weight).t()); }},
        {"matmul_into, accumulating",
         [=](const auto& as) {
             torch::Tensor y = as(out).clone();
             kernels::matmul_into(y, as(a), as(b), true);
             return y;
         }},
        {"batched matmul", [=](const auto& as) { return kernels::matmul(as(q), as(keys)); }},
        {"batched matmul of transposed keys",
         [=](const auto& as) { return kernels::matmul(as(q), as(keys).transpose(-2, -1).contiguous().transpose(-2, -1)); }},
        {"batched matmul, broadcast", [=](const auto& as) { return kernels::matmul(as(q), as(keys).select(0, 0)); }},
        {"batched matmul of one long sum",
         [=](const auto& as) { return kernels::matmul(as(long_rows), as(long_columns)); }},
        {"linear of many rows", [=](const auto& as) { return kernels::library_linear(as(a), as(weight), as(bias)); }},
        {"conv1d", [=](const auto& as) { return kernels::conv1d(as(signal), as(full_taps), {}, 1, 6, 1, 1); }},
        {"strided, dilated conv1d",
         [=](const auto& as) { return kernels::conv1d(as(signal), as(full_taps), {}, 2, 0, 3, 1); }},
        {"depthwise conv1d",
         [=](const auto& as) { return kernels::conv1d(as(signal), as(depthwise_taps), as(channel_bias), 1, 18, 3, 256); }},
    };
}

torch::Tensor as_is(const torch::Tensor& t) { return t; }

TEST(Bf16Products, EveryOperationAccumulatesInF32) {
    c10::InferenceMode inference;
    torch::manual_seed(5);
    for (const Routed& op : routed_operations()) {
        SCOPED_TRACE(op.name);
        const torch::Tensor y = op.run(as_is);
        ASSERT_EQ(y.scalar_type(), torch::kBFloat16);
        const torch::Tensor expected = op.run([](const torch::Tensor& t) { return t.to(torch::kFloat64); });
        const torch::Tensor magnitude = op.run([](const torch::Tensor& t) { return t.to(torch::kFloat64).abs(); });
        EXPECT_LE(worst_ratio(y, expected, magnitude), 1.0);
    }
}

// A call under load gets fewer threads than the same call on a quiet machine, and must give the
// same bits, on whichever path this process takes.
TEST(Bf16Products, EveryOperationGivesTheSameBitsOnAnyTeam) {
    c10::InferenceMode inference;
    torch::manual_seed(10);
    for (const Routed& op : routed_operations()) {
        SCOPED_TRACE(op.name);
        const auto result_on = [&](int threads) {
            testing::ThreadCount count(threads);
            return op.run(as_is);
        };
        const torch::Tensor one = result_on(1);
        for (const int threads : {2, 3, 4, 6, 8})
            EXPECT_TRUE(torch::equal(one, result_on(threads))) << threads << " threads";
    }
}

// Operands whose sizes do not make a product are the library's to report, never read past.
TEST(Bf16Products, SizesThatDoNotMatchAreErrors) {
    c10::InferenceMode inference;
    const torch::Tensor a = bf16_values({3, 5});
    EXPECT_THROW((void)kernels::matmul(a, bf16_values({4, 2})), c10::Error);
    EXPECT_THROW((void)kernels::matmul(bf16_values({2, 3, 5}), bf16_values({2, 4, 2})), c10::Error);
    torch::Tensor out = bf16_values({3, 2});
    EXPECT_THROW(kernels::matmul_into(out, a, bf16_values({4, 2}), true), c10::Error);
    EXPECT_THROW((void)kernels::library_linear(a, bf16_values({2, 4}), torch::Tensor()), c10::Error);
}

// The library's own bfloat16 product is taken only where it accumulates in f32. Without AVX-512 it
// rounds its partial sums: a sum of 4096 terms then drifts by several bfloat16 roundings, which
// under the avx2 cap shows the process runs the products as a processor without AVX-512 would.
TEST(Bf16Products, LibraryProductOnlyWhereItAccumulatesInF32) {
    c10::InferenceMode inference;
    torch::manual_seed(6);
    const torch::Tensor a = bf16_values({64, 4096});
    const torch::Tensor b = bf16_values({4096, 64});
    const torch::Tensor exact = torch::matmul(a.to(torch::kFloat64), b.to(torch::kFloat64));
    const double rms = exact.pow(2).mean().sqrt().item<double>();
    const double library_error = (torch::mm(a, b).to(torch::kFloat64) - exact).pow(2).mean().sqrt().item<double>() / rms;
    const double routed_error =
        (kernels::matmul(a, b).to(torch::kFloat64) - exact).pow(2).mean().sqrt().item<double>() / rms;
    constexpr double kRounding = 1.0 / 512;  // half a bfloat16 unit, relative
    EXPECT_LE(routed_error, kRounding);
    if (kernels::library_bf16_products_accumulate_in_f32())
        EXPECT_LE(library_error, kRounding);
    else
        EXPECT_GE(library_error, 4 * kRounding) << "the library's product is exact here: the cap does not reach it";
    EXPECT_TRUE(!kernels::library_computes_bf16_products() || kernels::library_bf16_products_accumulate_in_f32());
    std::printf("note: relative RMS error of the library's bfloat16 product %.4f, of the routed one %.4f (%s)\n",
                library_error, routed_error, kernels::library_computes_bf16_products() ? "the library's" : "widened");
}

}  // namespace
}  // namespace tessalin
