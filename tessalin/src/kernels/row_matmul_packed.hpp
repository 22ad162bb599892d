#pragma once

// The product of a few dozen rows with a weight matrix copied into panels of 16 outputs, for the
// small stacks that run many rows per step (a LocDiT pass runs 22). Each panel holds its 16
// outputs' weights interleaved along k, so one vector load gives one k step (a k pair in
// bfloat16) of all 16 outputs and each input element is broadcast against it. The kernel takes
// two panels at a time, so each broadcast feeds two multiply-adds and the loads stay below the
// multiply-adds; a pair is read from memory for the first tile of up to 12 rows and from cache
// for the others, and only a few bytes of each input row per step.
//
// Panel layout (element type as the weight): panel p covers outputs 16p..16p+15 over the
// padded inner size kp (k rounded up to even in bfloat16); element (n, k) of the weight sits at
//   float32:  panel[k * 16 + (n - 16p)]
//   bfloat16: panel[(k / 2) * 32 + (n - 16p) * 2 + k % 2]
// Outputs past n and the padding column are zero. The rows are copied the same way per tile
// (pack_rows_for_panels), so the padding meets zeros on both sides.
//
// Each output is summed in k order in one accumulator lane whatever panels a call covers, so
// splitting the panels over threads does not change the result.

#include <cstdint>

#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

inline constexpr std::int64_t kPanelOutputs = 16;
// The most rows one pass over a panel serves; more rows are split into near-equal tiles.
inline constexpr std::int64_t kMaxPanelTileRows = 12;

// The row tiles of a call: `count` near-equal tiles of at most kMaxPanelTileRows rows, the
// first rows % count of them one row longer.
struct PanelTiles {
    std::int64_t count;
    std::int64_t base;
    std::int64_t longer;
    explicit PanelTiles(std::int64_t rows)
        : count((rows + kMaxPanelTileRows - 1) / kMaxPanelTileRows), base(rows / count), longer(rows % count) {}
    std::int64_t rows_of(std::int64_t tile) const { return base + (tile < longer ? 1 : 0); }
    std::int64_t first_row(std::int64_t tile) const { return tile * base + (tile < longer ? tile : longer); }
};

// The inner size as the panels store it: k, rounded up to even in bfloat16.
std::int64_t panel_inner_size(ElementType type, std::int64_t k);
// Elements of one panel, and the number of panels for n outputs.
std::int64_t panel_elements(ElementType type, std::int64_t k);
std::int64_t panel_count(std::int64_t n);

// Copies the weight w [n, k] (rows w_stride elements apart) into panel_count(n) panels of
// panel_elements(type, k) elements each, one after another at `panels`.
void pack_weight_panels(ElementType type, const void* w, std::int64_t w_stride, std::int64_t n, std::int64_t k,
                        void* panels);

// Elements the rows take in the tile layout (rows x panel_inner_size).
std::int64_t packed_rows_elements(ElementType type, std::int64_t rows, std::int64_t k);
// The k steps of the tile layout (k pairs in bfloat16, rounded up).
std::int64_t packed_rows_units(ElementType type, std::int64_t k);
// Copies k steps unit_begin..unit_end-1 of args.x (args.rows rows of args.k) into the tile
// layout at `out`: tile after tile, each tile's rows interleaved per k step (per k pair in
// bfloat16). Disjoint step ranges may be copied at once on several threads.
void pack_rows_for_panels(const RowMatmulArgs& args, void* out, std::int64_t unit_begin, std::int64_t unit_end);

struct PanelMatmulArgs {
    ElementType type = ElementType::Float32;
    const void* x_tiles = nullptr;  // the rows as pack_rows_for_panels wrote them
    const void* panels = nullptr;   // as pack_weight_panels wrote them
    const void* bias = nullptr;     // [n] or null
    void* y = nullptr;              // [rows, n], row stride y_stride (elements)
    std::int64_t y_stride = 0;
    std::int64_t rows = 0;
    std::int64_t n = 0;
    std::int64_t k = 0;
};

// Whether this processor runs the panel kernel for the element type.
bool panel_kernel_supported(ElementType type);

// Computes the outputs of panels panel_begin..panel_end-1 for every row, two panels at a time
// from panel_begin (so a split over threads should start ranges at even panels). The processor
// must support the kernel (panel_kernel_supported).
void row_matmul_panels(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end);

// The AVX-512 body behind row_matmul_panels (the only one there is).
void row_matmul_panels_avx512(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end);

}  // namespace tessalin::kernels
