/*
 * Computes c = a b + beta c for row-major f32 matrices. When the panel kernel runs on the best
 * instruction set, f32_gemm hands it the whole product, and passes c as the residual when beta is
 * nonzero. Otherwise the output is cut into tiles by kF32Tiles, and each tile is multiplied over
 * the whole of k by multiply_on_this_thread. That function tries oneDNN's sgemm first and falls
 * back to the tensor library's mm or addmm on views of the caller's buffers.
 */
#include "kernels/f32_gemm.hpp"

#include <ATen/ATen.h>

#include "kernels/panel_gemm.hpp"
#include "kernels/product_tiles.hpp"

#ifdef TESSALIN_HAVE_DNNL
#include <dnnl.h>
#endif

namespace tessalin::kernels {

namespace {

// Tiles of that size pay for the library's packing of their operands, and the columns of b a tile
// shares with its neighbours stay in cache.
constexpr ProductTileSize kF32Tiles{.max_columns = 256,
                                   .min_columns = 256,
                                   .min_rows = 256,
                                   .min_work = std::int64_t{1} << 21,
                                   .max_work = std::int64_t{1} << 21};

// c = a b + beta c by the library, on the calling thread (under a SerialLibraryScope).
void multiply_on_this_thread(const F32GemmArgs& g) {
#ifdef TESSALIN_HAVE_DNNL
    // Alpha is fixed at 1. The b_transposed flag maps to 'T', and beta passes straight through, so
    // with beta 1 the library adds the product into c.
    const dnnl_status_t status = dnnl_sgemm('N', g.b_transposed ? 'T' : 'N', g.m, g.n, g.k, 1.0f, g.a, g.lda, g.b,
                                            g.ldb, g.beta, g.c, g.ldc);
    // Any other status falls through to the tensor-library path below, which writes the same c.
    if (status == dnnl_success) return;
#endif
    const auto f32 = at::TensorOptions().dtype(at::kFloat);
    // from_blob wraps the caller's memory without copying; strides {lda, 1} give rows lda apart.
    const at::Tensor a = at::from_blob(const_cast<float*>(g.a), {g.m, g.k}, {g.lda, 1}, f32);
    // A transposed b is stored [n, k]; strides {1, ldb} view it as [k, n] in place.
    const at::Tensor b = g.b_transposed
                             ? at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {1, g.ldb}, f32)
                             : at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {g.ldb, 1}, f32);
    at::Tensor c = at::from_blob(g.c, {g.m, g.n}, {g.ldc, 1}, f32);
    // addmm_out(c, c, a, b) computes c + a b into c for beta 1. beta 0 takes mm_out, so whatever c
    // held before is never read.
    if (g.beta != 0.0f)
        at::addmm_out(c, c, a, b);
    else
        at::mm_out(c, a, b);
}

}  // namespace

void f32_gemm(const F32GemmArgs& g) {
    if (panel_gemm_runs_on(best_isa())) {
        PanelGemmArgs args = matrix_product(ElementType::Float32, g.a, g.lda, g.b, g.ldb, g.b_transposed, g.c, g.ldc, g.m,
                                            g.n, g.k);
        // The panel kernel adds the residual to the product, so c is read as that residual at the
        // same time as it is written.
        if (g.beta != 0.0f) {
            args.residual = g.c;
            args.ldr = g.ldc;
        }
        panel_gemm(args, best_isa(), ProductThreads::Library);
        return;
    }
    // The unnamed tile index is not used. Each piece writes only its own rows and columns of c,
    // over the full k.
    for_each_product_tile(1, g.m, g.n, g.k, kF32Tiles, [&](std::int64_t, const ProductTile& tile) {
        F32GemmArgs piece = g;
        // Only the starting pointers, m and n change; k and the leading dimensions stay. Example:
        // for a tile at row 256, column 512, a starts at g.a + 256*lda, b at g.b + 512 (or at g.b
        // + 512*ldb when transposed), and c at g.c + 256*ldc + 512.
        piece.a = g.a + tile.row * g.lda;
        piece.b = g.b_transposed ? g.b + tile.column * g.ldb : g.b + tile.column;
        piece.c = g.c + tile.row * g.ldc + tile.column;
        piece.m = tile.rows;
        piece.n = tile.columns;
        multiply_on_this_thread(piece);
    });
}

}  // namespace tessalin::kernels
