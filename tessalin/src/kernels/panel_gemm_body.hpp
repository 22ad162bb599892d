#pragma once

// What panel_gemm's driver hands the body of an instruction set: one block of the inner size of
// one share (a group of row tiles against a few panels), the stores of a share's finished sums,
// and the packing of a panel slice from a plain matrix. Internal to the kernels module.
//
// A k step of a panel slice is 64 bytes in both element types (16 f32, or 16 bfloat16 pairs). While
// the tiles of a block run against one panel, they fetch the next panel's slice into the cache, each
// tile its share, so the weights stream in evenly instead of all at the first tile.

#include <cstdint>

#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

// Rows per tile of the AVX2 body: 2 x 6 accumulators of 8 lanes, the weights and a broadcast fill
// the 16 registers.
inline constexpr std::int64_t kGemmTileRows = 6;

struct GemmBlock {
    const float* a = nullptr;  // the group's first row at the block's first k
    std::int64_t lda = 0;      // elements between rows
    std::int64_t rows = 0;     // in tiles of kGemmTileRows, the last one shorter
    const void* panels = nullptr;     // the first panel's slice at the block's first k
    std::int64_t panel_stride = 0;    // elements from one panel's slice to the next's
    std::int64_t panel_count = 0;
    std::int64_t steps = 0;  // k steps of the block: k pairs of bfloat16 panels, single k of f32 ones
    bool bf16 = false;       // the panels' element type
    // The sums: per panel, six rows of 16 for every tile (a short last tile too), so
    // acc[panel][tile * 6 + row][output].
    float* acc = nullptr;
    bool resume = false;     // acc holds the sums of the blocks before; else they start at zero
};

struct GemmStore {
    const float* acc = nullptr;  // laid out as GemmBlock's
    std::int64_t rows = 0;
    std::int64_t panel_count = 0;
    std::int64_t outputs = 0;  // of the panels that exist (the last panel may be part empty)
    ElementType type = ElementType::Float32;  // of bias and c
    const void* bias = nullptr;  // at the first panel's first output, or null
    void* c = nullptr;           // at the first row's first output
    std::int64_t ldc = 0;
    // The residual the outputs are added to (see PanelGemmArgs), at the first row's first output,
    // or null.
    const void* residual = nullptr;
    std::int64_t ldr = 0;
    bool scaled = false;
    float scale = 1.0f;
    bool residual_in_f32 = false;
};

// One slice of a plain matrix in the panel layout: columns k0..k0+kc-1 (k0 and kc even in
// bfloat16) of `count` (at most 16) outputs, zero past them: from rows of a [n, k] matrix
// (transposed, ldb apart) or columns of a [k, n] one (rows ldb apart).
struct PanelSlice {
    ElementType type = ElementType::Float32;
    const void* b = nullptr;  // at output 0, column k0 (transposed) or row k0, output 0
    std::int64_t ldb = 0;
    bool transposed = false;
    std::int64_t count = 0;
    std::int64_t kc = 0;
    std::int64_t k_left = 0;  // columns of k that exist from k0 on (a last odd k pairs with a zero)
    void* out = nullptr;      // panel_elements(type, kc) elements
};

// The rows of one panel's sums in acc, past the tiles' padding rows.
inline std::int64_t gemm_acc_rows(std::int64_t rows) {
    return (rows + kGemmTileRows - 1) / kGemmTileRows * kGemmTileRows;
}

void gemm_block_avx2(const GemmBlock& block);
void gemm_store_avx2(const GemmStore& store);
void pack_panel_slice_avx2(const PanelSlice& slice);

// The same as plain loops: they stand in for the AVX2 ones in a build for another processor
// family (where the AVX2 file is compiled without its instructions and never chosen).
void gemm_block_plain(const GemmBlock& block);
void gemm_store_plain(const GemmStore& store);
void pack_panel_slice_plain(const PanelSlice& slice);

}  // namespace tessalin::kernels
