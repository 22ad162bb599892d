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

const FusedRowLoops<float>& fused_row_loops_f32(KernelIsa isa) {
    return isa == KernelIsa::Avx512 ? fused_row_loops_f32_avx512() : fused_row_loops_f32_portable();
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16(KernelIsa isa) {
    return isa == KernelIsa::Avx512 ? fused_row_loops_bf16_avx512() : fused_row_loops_bf16_portable();
}

// The loops only need AVX-512 F/BW/VL/DQ (the float32 set): bfloat16 is converted on its bits.
const FusedRowLoops<float>& fused_row_loops_f32() {
    static const FusedRowLoops<float>& best =
        fused_row_loops_f32(isa_supported(KernelIsa::Avx512, false) ? KernelIsa::Avx512 : KernelIsa::Portable);
    return best;
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16() {
    static const FusedRowLoops<std::uint16_t>& best =
        fused_row_loops_bf16(isa_supported(KernelIsa::Avx512, false) ? KernelIsa::Avx512 : KernelIsa::Portable);
    return best;
}

}  // namespace tessalin::kernels
