#pragma once

// The f32 matrix product the CPU paths share: c = a b + beta c on row-major matrices, through
// oneDNN's product where its development package was found at build time (on the decoder's and
// the widened tiles' shapes about twice as fast as the BLAS behind the tensor library), else the
// tensor library's. The output is cut into tiles whose shape follows from m, n and k alone, each
// multiplied on one thread over the whole of k, the tiles spread over the tensor library's
// threads (called from inside one of its regions, all on the calling thread). So every output is
// summed in one order whatever the team: the libraries' own threading splits a product by the
// team it finds, and oneDNN's then also splits k for some shapes (on AVX2 for many of the
// decoder's), which rounded a call differently on a busy machine than on a quiet one.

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
