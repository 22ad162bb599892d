#pragma once

// The f32 matrix product the CPU paths share: c = a b + beta c on row-major matrices, through
// oneDNN's product where its development package was found at build time (on the decoder's and
// the widened tiles' shapes about twice as fast as the BLAS behind the tensor library), else the
// tensor library's. Called from inside a region of the tensor library's threads it runs on the
// calling thread alone; called outside one it spreads over them.

#include <cstdint>

namespace tessalin::kernels {

struct F32GemmArgs {
    const float* a = nullptr;  // [m, k], rows lda apart
    std::int64_t lda = 0;
    const float* b = nullptr;  // [k, n] (rows ldb apart), or [n, k] when b_transposed
    std::int64_t ldb = 0;
    bool b_transposed = false;
    float* c = nullptr;  // [m, n], rows ldc apart
    std::int64_t ldc = 0;
    float beta = 0.0f;  // 0 (c is only written) or 1 (c + a b)
    std::int64_t m = 0;
    std::int64_t n = 0;
    std::int64_t k = 0;
};

void f32_gemm(const F32GemmArgs& args);

}  // namespace tessalin::kernels
