#include "kernels/widened_gemm.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/bfloat16_bits.hpp"
#include "kernels/f32_gemm.hpp"
#include "kernels/panel_gemm.hpp"
#include "tensor/library_parallel_for.hpp"

namespace tessalin::kernels {

namespace {

// Rows and columns of an output tile. A tile's widened operands (tile_rows + tile_columns) x k
// floats stay in the core's cache at the model's inner sizes (up to 4096), and its f32 product
// then runs at the processor's full rate.
constexpr std::int64_t kTileRows = 128;
constexpr std::int64_t kTileColumns = 128;

// A thread's widened tiles, kept between products: fresh memory costs a page fault per page on
// first touch, which at these sizes would cost more than the product.
struct TileScratch {
    std::vector<float> a;  // [rows, k]
    std::vector<float> b;  // [k, columns], or [columns, k] when b is transposed
    std::vector<float> c;  // [rows, columns]
};

TileScratch& thread_scratch() {
    thread_local TileScratch scratch;
    return scratch;
}

float* sized(std::vector<float>& buffer, std::int64_t elements) {
    if (static_cast<std::int64_t>(buffer.size()) < elements) buffer.resize(static_cast<std::size_t>(elements));
    return buffer.data();
}

// rows x columns of bfloat16 (rows `stride` apart) into f32, packed.
void widen(const std::uint16_t* source, std::int64_t stride, std::int64_t rows, std::int64_t columns, float* out) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t* in = source + r * stride;
        float* row = out + r * columns;
        for (std::int64_t j = 0; j < columns; ++j) row[j] = bfloat16_to_float(in[j]);
    }
}

// c = a b + beta c on packed f32 tiles: a [m, k], b [k, n] or [n, k], c [m, n]. Inside the
// library's parallel region it runs on the calling thread alone.
void multiply_tile(const float* a, const float* b, bool b_transposed, float* c, std::int64_t m, std::int64_t n,
                   std::int64_t k, float beta) {
    f32_gemm(F32GemmArgs{.a = a, .lda = k, .b = b, .ldb = b_transposed ? k : n, .b_transposed = b_transposed, .c = c,
                         .ldc = n, .beta = beta, .m = m, .n = n, .k = k});
}

}  // namespace

void widened_gemm(const WidenedGemmArgs& g) {
    if (g.m <= 0 || g.n <= 0) return;
    if (panel_gemm_runs_on(best_isa())) {
        PanelGemmArgs args = matrix_product(ElementType::BFloat16, g.a, g.lda, g.b, g.ldb, g.b_transposed, g.c, g.ldc,
                                            g.m, g.n, g.k);
        args.bias = g.bias;
        if (g.accumulate) {
            args.residual = g.c;
            args.ldr = g.ldc;
            args.residual_in_f32 = true;
        }
        panel_gemm(args, best_isa(), ProductThreads::Library);
        return;
    }
    const std::int64_t row_tiles = (g.m + kTileRows - 1) / kTileRows;
    const std::int64_t column_tiles = (g.n + kTileColumns - 1) / kTileColumns;
    // Tiles in column-block order, so that a thread's consecutive tiles share their widened b.
    library_parallel_for(0, row_tiles * column_tiles, 1, [&](std::int64_t first, std::int64_t last) {
        TileScratch& scratch = thread_scratch();
        std::int64_t widened_column_tile = -1;
        std::int64_t widened_row_tile = -1;
        for (std::int64_t tile = first; tile < last; ++tile) {
            const std::int64_t column_tile = tile / row_tiles;
            const std::int64_t row_tile = tile % row_tiles;
            const std::int64_t i0 = row_tile * kTileRows;
            const std::int64_t j0 = column_tile * kTileColumns;
            const std::int64_t rows = std::min(kTileRows, g.m - i0);
            const std::int64_t columns = std::min(kTileColumns, g.n - j0);
            float* a = sized(scratch.a, kTileRows * g.k);
            float* b = sized(scratch.b, kTileColumns * g.k);
            float* c = sized(scratch.c, kTileRows * kTileColumns);
            if (row_tile != widened_row_tile) {
                widen(g.a + i0 * g.lda, g.lda, rows, g.k, a);
                widened_row_tile = row_tile;
            }
            if (column_tile != widened_column_tile) {
                if (g.b_transposed)
                    widen(g.b + j0 * g.ldb, g.ldb, columns, g.k, b);
                else
                    widen(g.b + j0, g.ldb, g.k, columns, b);
                widened_column_tile = column_tile;
            }
            // The bias and the accumulated output start the sums.
            const bool preset = g.accumulate || g.bias != nullptr;
            if (preset) {
                for (std::int64_t i = 0; i < rows; ++i) {
                    float* row = c + i * columns;
                    const std::uint16_t* out = g.c + (i0 + i) * g.ldc + j0;
                    for (std::int64_t j = 0; j < columns; ++j) {
                        const float start = g.accumulate ? bfloat16_to_float(out[j]) : 0.0f;
                        row[j] = g.bias != nullptr ? start + bfloat16_to_float(g.bias[j0 + j]) : start;
                    }
                }
            }
            multiply_tile(a, b, g.b_transposed, c, rows, columns, g.k, preset ? 1.0f : 0.0f);
            for (std::int64_t i = 0; i < rows; ++i) {
                const float* row = c + i * columns;
                std::uint16_t* out = g.c + (i0 + i) * g.ldc + j0;
                for (std::int64_t j = 0; j < columns; ++j) out[j] = float_to_bfloat16(row[j]);
            }
        }
    });
}

}  // namespace tessalin::kernels
