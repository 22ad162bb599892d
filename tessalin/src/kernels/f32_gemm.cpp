#include "kernels/f32_gemm.hpp"

#include <algorithm>

#include <ATen/ATen.h>

#include "tensor/library_parallel_for.hpp"
#include "tensor/serial_library_scope.hpp"

#ifdef TESSALIN_HAVE_DNNL
#include <dnnl.h>
#endif

namespace tessalin::kernels {

namespace {

// The output tiles, whose shape follows from the product's sizes alone: up to 256 columns, and
// rows for about 2^21 multiply-adds but at least 256, the rows then shared out evenly (in
// multiples of 8) over as many tiles as that makes. A tile that size pays for the library's
// packing of its operands, and the columns of b it shares with its neighbours stay in cache.
constexpr std::int64_t kF32TileColumns = 256;
constexpr std::int64_t kF32TileMinimumRows = 256;
constexpr std::int64_t kF32TileWork = std::int64_t{1} << 21;

std::int64_t rows_per_tile(std::int64_t m, std::int64_t columns, std::int64_t k) {
    const std::int64_t wanted =
        std::min(m, std::max(kF32TileMinimumRows, kF32TileWork / (columns * std::max<std::int64_t>(k, 1))));
    const std::int64_t tiles = (m + wanted - 1) / wanted;
    return std::min(m, ((m + tiles - 1) / tiles + 7) / 8 * 8);
}

// c = a b + beta c by the library, on the calling thread (under a SerialLibraryScope).
void multiply_on_this_thread(const F32GemmArgs& g) {
#ifdef TESSALIN_HAVE_DNNL
    const dnnl_status_t status = dnnl_sgemm('N', g.b_transposed ? 'T' : 'N', g.m, g.n, g.k, 1.0f, g.a, g.lda, g.b,
                                            g.ldb, g.beta, g.c, g.ldc);
    if (status == dnnl_success) return;
#endif
    const auto f32 = at::TensorOptions().dtype(at::kFloat);
    const at::Tensor a = at::from_blob(const_cast<float*>(g.a), {g.m, g.k}, {g.lda, 1}, f32);
    const at::Tensor b = g.b_transposed
                             ? at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {1, g.ldb}, f32)
                             : at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {g.ldb, 1}, f32);
    at::Tensor c = at::from_blob(g.c, {g.m, g.n}, {g.ldc, 1}, f32);
    if (g.beta != 0.0f)
        at::addmm_out(c, c, a, b);
    else
        at::mm_out(c, a, b);
}

}  // namespace

void f32_gemm(const F32GemmArgs& g) {
    if (g.m <= 0 || g.n <= 0) return;
    const std::int64_t columns = std::min(g.n, kF32TileColumns);
    const std::int64_t rows = rows_per_tile(g.m, columns, g.k);
    const std::int64_t row_tiles = (g.m + rows - 1) / rows;
    const std::int64_t column_tiles = (g.n + columns - 1) / columns;
    // Tiles in column-block order, so that a thread's consecutive tiles share their columns of b.
    library_parallel_for(0, row_tiles * column_tiles, 1, [&](std::int64_t first, std::int64_t last) {
        const SerialLibraryScope serial;
        for (std::int64_t tile = first; tile < last; ++tile) {
            const std::int64_t i0 = tile % row_tiles * rows;
            const std::int64_t j0 = tile / row_tiles * columns;
            F32GemmArgs piece = g;
            piece.a = g.a + i0 * g.lda;
            piece.b = g.b_transposed ? g.b + j0 * g.ldb : g.b + j0;
            piece.c = g.c + i0 * g.ldc + j0;
            piece.m = std::min(rows, g.m - i0);
            piece.n = std::min(columns, g.n - j0);
            multiply_on_this_thread(piece);
        }
    });
}

}  // namespace tessalin::kernels
