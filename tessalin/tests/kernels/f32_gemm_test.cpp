// The shared f32 product: its tiles against the float64 product (tile edges both ways, strided
// rows, a transposed b, accumulation into c), and the same bits on any number of threads, on
// shapes where the libraries' own threading splits the summed dimension by the team.

#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernels/f32_gemm.hpp"
#include "kernel_fixtures.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

struct F32Case {
    std::int64_t m, k, n;
    bool transposed;           // b is [n, k]
    bool accumulate;           // c + a b
    std::int64_t row_padding;  // extra elements between the rows of a and of c
};

torch::Tensor run_f32_gemm(const F32Case& c, const torch::Tensor& a, const torch::Tensor& b, torch::Tensor out) {
    kernels::f32_gemm(kernels::F32GemmArgs{.a = a.data_ptr<float>(), .lda = a.stride(0), .b = b.data_ptr<float>(),
                                           .ldb = b.stride(0), .b_transposed = c.transposed,
                                           .c = out.data_ptr<float>(), .ldc = out.stride(0),
                                           .beta = c.accumulate ? 1.0f : 0.0f, .m = c.m, .n = c.n, .k = c.k});
    return out;
}

struct F32Operands {
    torch::Tensor a, b, start;
};

F32Operands f32_operands_of(const F32Case& c) {
    return {torch::randn({c.m, c.k + c.row_padding}).narrow(1, 0, c.k),
            c.transposed ? torch::randn({c.n, c.k}) : torch::randn({c.k, c.n}),
            torch::randn({c.m, c.n + c.row_padding}).narrow(1, 0, c.n)};
}

std::string f32_case_name(const F32Case& c) {
    return "m " + std::to_string(c.m) + " k " + std::to_string(c.k) + " n " + std::to_string(c.n) +
           (c.transposed ? " transposed" : "") + (c.accumulate ? " accumulating" : "");
}

TEST(F32Gemm, MatchesTheFloat64ProductAcrossTileEdges) {
    c10::InferenceMode inference;
    torch::manual_seed(8);
    const F32Case cases[] = {
        {1, 1, 1, false, false, 0},      {3, 5, 7, true, true, 0},       {257, 64, 300, false, true, 3},
        {600, 4096, 130, true, false, 5}, {70000, 16, 16, false, true, 0}, {300, 40, 513, true, true, 2},
    };
    for (const F32Case& c : cases) {
        SCOPED_TRACE(f32_case_name(c));
        const F32Operands in = f32_operands_of(c);
        const torch::Tensor y = run_f32_gemm(c, in.a, in.b, in.start.clone());
        const torch::Tensor a = in.a.to(torch::kFloat64);
        const torch::Tensor b = (c.transposed ? in.b.t() : in.b).to(torch::kFloat64);
        torch::Tensor expected = torch::matmul(a, b);
        torch::Tensor magnitude = torch::matmul(a.abs(), b.abs());
        if (c.accumulate) {
            expected += in.start.to(torch::kFloat64);
            magnitude += in.start.to(torch::kFloat64).abs();
        }
        EXPECT_LE(kernels_test::worst_ratio(y, expected, magnitude, 0.0, 1e-5), 1.0);
    }
}

// A call under load gets fewer threads than the same call on a quiet machine, and must give the
// same bits: the decoder's shapes (whose sums oneDNN splits on AVX2) and long sums of few outputs
// (split on AVX-512 too), one tile or many.
TEST(F32Gemm, ResultDoesNotDependOnTheThreadCount) {
    c10::InferenceMode inference;
    torch::manual_seed(9);
    const F32Case cases[] = {
        {1520, 128, 256, false, false, 0},
        {12160, 64, 96, false, true, 0},
        {128, 4096, 128, true, false, 0},
        {200, 4096, 1024, true, true, 0},
    };
    for (const F32Case& c : cases) {
        SCOPED_TRACE(f32_case_name(c));
        const F32Operands in = f32_operands_of(c);
        const auto product_on = [&](int threads) {
            testing::ThreadCount count(threads);
            return run_f32_gemm(c, in.a, in.b, in.start.clone());
        };
        const torch::Tensor one = product_on(1);
        for (const int threads : {2, 3, 4, 6, 8})
            EXPECT_TRUE(torch::equal(one, product_on(threads))) << threads << " threads";
    }
}

}  // namespace
}  // namespace tessalin
