#pragma once

// A bfloat16 matrix product computed in f32: c = a b (+ bias), or c = c + a b, each output
// accumulated in f32 and rounded to bfloat16 once. Tiles of both operands are widened into f32
// copies that stay in cache and multiplied there by an f32 product (oneDNN's where it is built
// in), the tiles spread over the tensor library's threads. It is the product for processors on
// which the tensor library's own bfloat16 product rounds its partial sums (those without
// AVX-512), at the speed of their f32 product: widening a tile costs a few hundredths of what
// multiplying it does.

#include <cstdint>

namespace tessalin::kernels {

struct WidenedGemmArgs {
    const std::uint16_t* a = nullptr;  // [m, k], rows lda elements apart
    std::int64_t lda = 0;
    const std::uint16_t* b = nullptr;  // [k, n] (rows ldb apart), or [n, k] when b_transposed
    std::int64_t ldb = 0;
    bool b_transposed = false;
    const std::uint16_t* bias = nullptr;  // [n] or null
    std::uint16_t* c = nullptr;           // [m, n], rows ldc apart
    std::int64_t ldc = 0;
    bool accumulate = false;  // c + a b instead of a b
    std::int64_t m = 0;
    std::int64_t n = 0;
    std::int64_t k = 0;
};

// Every output is computed the same way whichever thread computes its tile, so the result does
// not depend on the thread count.
void widened_gemm(const WidenedGemmArgs& args);

}  // namespace tessalin::kernels
