// The row kernel against a float64 reference and the f32 product of the same values: every
// instruction set this processor runs, both element types, row counts 1..32 and odd output
// and inner sizes that leave tails in every loop; its rounding to bfloat16.

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernel_fixtures.hpp"
#include "kernels/fast_path_switch.hpp"
#include "kernels/linear_rows.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using kernels_test::isas_to_test;

// One product to test: `rows` rows of x against a weight of `n` rows of `k` values, with a bias of
// `n` values when `bias` is set.
struct ProductCase {
    std::int64_t rows;
    std::int64_t n;
    std::int64_t k;
    bool bias;
};

// Row counts run from 1 to 32, and output and inner sizes are odd (for example k 1029 or 257), so
// vector loops end in partial tails; every case runs on both element types and every instruction
// set tested.
const ProductCase kProductCases[] = {
    {1, 1, 1, false},    {1, 4, 32, false},   {1, 37, 1029, true}, {2, 5, 33, true},   {3, 8, 16, false},
    {5, 13, 31, true},   {6, 4, 64, false},   {7, 9, 100, true},   {11, 3, 17, false}, {13, 64, 257, true},
    {22, 70, 96, true},  {31, 6, 47, false},  {32, 33, 130, true},
};

TEST(RowMatmul, MatchesTheReferenceOnEveryPath) {
    c10::InferenceMode inference;
    torch::manual_seed(7);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        for (const auto isa : isas_to_test()) {
            for (const ProductCase& c : kProductCases) {
                SCOPED_TRACE(::testing::Message() << (bf16 ? "bf16 " : "f32 ") << kernels::isa_name(isa) << " rows "
                                                << c.rows << " n " << c.n << " k " << c.k << " bias " << c.bias);
                // The weight is scaled by 0.1 and the bias is left unscaled, so the bias is not
                // swamped by the sums.
                const torch::Tensor x = torch::randn({c.rows, c.k}).to(type);
                const torch::Tensor w = (torch::randn({c.n, c.k}) * 0.1).to(type);
                const torch::Tensor b = c.bias ? torch::randn({c.n}).to(type) : torch::Tensor();
                // The last argument is 64, and no case has more than 32 rows;
                // DeclinesWhatItDoesNotCover shows that 33 rows against 32 are declined.
                auto y = kernels::linear_rows(x, w, b, isa, 64);
                // A declined call returns an empty optional, so the checks below would dereference
                // nothing; ASSERT stops this case first.
                ASSERT_TRUE(y.has_value());
                ASSERT_EQ(y->scalar_type(), type);
                ASSERT_EQ(y->sizes(), (torch::IntArrayRef{c.rows, c.n}));
                kernels_test::expect_product_matches(*y, x, w, b, bf16);
            }
        }
    }
}

// Each body rounds its f32 sums to bfloat16 with its own vector code.
TEST(RowMatmul, RoundsEachSumOnceToNearestEven) {
    c10::InferenceMode inference;
    const torch::Tensor x = kernels_test::product_rounding_rows();
    const torch::Tensor w = kernels_test::product_rounding_weight();
    for (const auto isa : isas_to_test()) {
        // There is no bias here, so the stored values are the rounded sums alone, and the fixtures
        // judge them against the tensor library's rounding.
        const auto y = kernels::linear_rows(x, w, {}, isa, 64);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(kernels_test::rounds_as_the_library(*y, x, w)) << kernels::isa_name(isa) << "\n" << *y;
    }
}

TEST(RowMatmul, KeepsLeadingDimensionsAndReadsStridedRows) {
    c10::InferenceMode inference;
    torch::manual_seed(3);
    const torch::Tensor wide = torch::randn({2, 3, 40});
    // x is a [2, 3, 19] view whose rows lie 40 elements apart, so the kernel must follow the row
    // stride; the output keeps [2, 3] and replaces 19 with w's 10 rows.
    const torch::Tensor x = wide.narrow(2, 5, 19);  // rows 40 apart, 19 used
    const torch::Tensor w = torch::randn({10, 19});
    for (const auto isa : isas_to_test()) {
        auto y = kernels::linear_rows(x, w, torch::Tensor(), isa, 32);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->sizes(), (torch::IntArrayRef{2, 3, 10}));
        // The check is allclose at 1e-5 rather than equal, because the kernel's summation order
        // need not match torch::linear.
        EXPECT_TRUE(torch::allclose(*y, torch::linear(x, w), 1e-5, 1e-5)) << kernels::isa_name(isa);
    }
}

TEST(RowMatmul, DeclinesWhatItDoesNotCover) {
    c10::InferenceMode inference;
    const auto isa = kernels::KernelIsa::Portable;
    const torch::Tensor w = torch::randn({4, 8});
    // Each call below returns no value: float64, bfloat16 rows against an f32 weight, and a
    // transposed, non-contiguous weight.
    EXPECT_FALSE(kernels::linear_rows(torch::randn({33, 8}), w, {}, isa, 32).has_value());  // too many rows
    EXPECT_FALSE(kernels::linear_rows(torch::randn({2, 8}, torch::kFloat64), w.to(torch::kFloat64), {}, isa, 32));
    EXPECT_FALSE(kernels::linear_rows(torch::randn({2, 8}).to(torch::kBFloat16), w, {}, isa, 32));  // mixed types
    EXPECT_FALSE(kernels::linear_rows(torch::randn({2, 4}), torch::randn({8, 4}).t(), {}, isa, 32));  // strided weight
    // The dispatching linear falls back to the tensor library there and gives its result.
    const torch::Tensor many = torch::randn({kernels::linear_rows_limit(false) + 1, 8});
    // With one row past linear_rows_limit, the dispatching linear must give exactly the library's
    // result, so torch::equal is used, not a tolerance.
    EXPECT_TRUE(torch::equal(kernels::linear(many, w, {}), torch::linear(many, w)));
}

TEST(RowMatmul, ResultDoesNotDependOnTheThreadCount) {
    c10::InferenceMode inference;
    torch::manual_seed(11);
    for (const bool bf16 : {false, true}) {
        const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
        // There are 9 rows, 301 outputs and an inner size of 515, so any split of the work across
        // 3, 4 or 8 threads leaves uneven shares, and each result must match the single-thread one
        // bit for bit.
        const torch::Tensor x = torch::randn({9, 515}).to(type);
        const torch::Tensor w = torch::randn({301, 515}).to(type);
        for (const auto isa : isas_to_test()) {
            const auto product_on = [&](int threads) {
                testing::ThreadCount count(threads);
                return *kernels::linear_rows(x, w, {}, isa, 32);
            };
            const torch::Tensor one = product_on(1);
            for (const int threads : {3, 4, 8})
                EXPECT_TRUE(torch::equal(one, product_on(threads))) << kernels::isa_name(isa) << " threads " << threads;
        }
    }
}

TEST(RowMatmul, PlainScopeTurnsTheFastPathOff) {
    // The test assumes the fast paths start enabled; a nested scope keeps them off, and only the
    // end of the outermost scope turns them back on.
    EXPECT_TRUE(kernels::fast_paths_enabled());
    {
        kernels::PlainLibtorchScope plain;
        EXPECT_FALSE(kernels::fast_paths_enabled());
        {
            kernels::PlainLibtorchScope nested;
            EXPECT_FALSE(kernels::fast_paths_enabled());
        }
        EXPECT_FALSE(kernels::fast_paths_enabled());
    }
    EXPECT_TRUE(kernels::fast_paths_enabled());
}

}  // namespace
}  // namespace tessalin
