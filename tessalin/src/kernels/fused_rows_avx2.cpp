// AVX2 build of the fused row loops. This file alone is compiled for AVX2 (see CMakeLists.txt);
// it defines nothing with external linkage beyond its two tables.

#include "kernels/fused_rows_impl.hpp"

namespace tessalin::kernels {

const FusedRowLoops<float>& fused_row_loops_f32_avx2() {
    static constexpr FusedRowLoops<float> loops = row_loops<float>();
    return loops;
}

const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_avx2() {
    static constexpr FusedRowLoops<std::uint16_t> loops = row_loops<std::uint16_t>();
    return loops;
}

}  // namespace tessalin::kernels
