/*
 * Sends outputs n_begin..n_end-1 to the body for the given instruction set, returning at once for
 * an empty range or no rows. With Avx512Bf16, only bfloat16 uses the dot-product body, and f32
 * goes to the AVX-512 body.
 */
#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

void row_matmul(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end, KernelIsa isa) {
    if (n_begin >= n_end || args.rows <= 0) return;
    switch (isa) {
        case KernelIsa::Avx512Bf16:
            // float32 has nothing to gain from the bfloat16 dot products.
            if (args.type == ElementType::BFloat16) {
                row_matmul_avx512_bf16(args, n_begin, n_end);
                return;
            }
            row_matmul_avx512(args, n_begin, n_end);
            return;
        case KernelIsa::Avx512:
            row_matmul_avx512(args, n_begin, n_end);
            return;
        case KernelIsa::Avx2:
            row_matmul_avx2(args, n_begin, n_end);
            return;
        case KernelIsa::Portable:
            break;
    }
    // Portable breaks out of the switch and is handled here.
    row_matmul_portable(args, n_begin, n_end);
}

}  // namespace tessalin::kernels
