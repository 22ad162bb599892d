// Portable build of the fused row loops.

#include "kernels/fused_rows_impl.hpp"

namespace tessalin::kernels {

const FusedRowLoops<float>& fused_row_loops_f32_portable() {
    static constexpr FusedRowLoops<float> loops = row_loops<float>();
    return loops;
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_portable() {
    static constexpr FusedRowLoops<std::uint16_t> loops = row_loops<std::uint16_t>();
    return loops;
}

// The loops need AVX-512 F/BW/VL/DQ at most: bfloat16 is converted on its bits.
const FusedRowLoops<float>& fused_row_loops_f32(KernelIsa isa) {
    // Avx512Bf16 gets the AVX-512 table because the loops need nothing beyond F/BW/VL/DQ;
    // otherwise each level takes the highest table at or below it.
    return isa >= KernelIsa::Avx512 ? fused_row_loops_f32_avx512()
           : isa >= KernelIsa::Avx2 ? fused_row_loops_f32_avx2()
                                    : fused_row_loops_f32_portable();
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16(KernelIsa isa) {
    return isa >= KernelIsa::Avx512 ? fused_row_loops_bf16_avx512()
           : isa >= KernelIsa::Avx2 ? fused_row_loops_bf16_avx2()
                                    : fused_row_loops_bf16_portable();
}

const FusedRowLoops<float>& fused_row_loops_f32() {
    // Resolved once, on the first call, from best_isa (the machine's level within the process cap)
    // and kept as a reference to a static table, so every later call returns the same loops.
    static const FusedRowLoops<float>& best = fused_row_loops_f32(best_isa());
    return best;
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16() {
    static const FusedRowLoops<std::uint16_t>& best = fused_row_loops_bf16(best_isa());
    return best;
}

}  // namespace tessalin::kernels
