#pragma once

// The product of a few dozen rows with a weight matrix copied into panels of 16 outputs, for the
// small stacks that run many rows per step (a LocDiT pass runs 22). Each panel holds its 16
// outputs' weights interleaved along k, so one vector load gives one k step (a k pair in
// bfloat16) of all 16 outputs and each input element is broadcast against it. A pass over a
// panel (two side by side on AVX-512) serves a tile of rows: the panel is read from memory for
// the first tile and from cache for the others, and only a few bytes of each input row per step.
//
// Panel layout (element type as the weight, the same on every instruction set): panel p covers
// outputs 16p..16p+15 over the padded inner size kp (k rounded up to even in bfloat16); element
// (n, k) of the weight sits at
//   float32:  panel[k * 16 + (n - 16p)]
//   bfloat16: panel[(k / 2) * 32 + (n - 16p) * 2 + k % 2]
// Outputs past n and the padding column are zero. The rows are copied per tile into the layout
// the instruction set's body reads (PanelRowLayout, pack_rows_for_panels), their padding zero too.
//
// The bodies: AVX-512 with the bfloat16 dot products takes the bfloat16 pairs as they are; AVX-512
// widens them in registers (the even k of a pair by a 16-bit shift, the odd k by clearing the low
// half) and multiply-adds in f32 against rows copied as f32, so that each broadcast is a plain
// load. Each output is summed in k order in one accumulator lane whatever panels a call covers, so
// splitting the panels over threads does not change the result. On AVX2 the same copies are
// multiplied by panel_gemm (panel_gemm.hpp), which sums each output the same way.

#include <cstdint>

#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

inline constexpr std::int64_t kPanelOutputs = 16;
// The most rows one pass over a panel serves, as many as the registers hold sums for beside the
// weights: two panels x 12 rows of 16 lanes on AVX-512. More rows are split into near-equal tiles.
inline constexpr std::int64_t kAvx512PanelTileRows = 12;

// How an instruction set's panel body takes the rows: tiles of at most max_tile_rows rows, each
// tile's rows interleaved per k step in tile_type. Only the bfloat16 dot products take bfloat16
// tiles, whose steps are k pairs; the others take f32, one k per step.
struct PanelRowLayout {
    ElementType tile_type = ElementType::Float32;
    std::int64_t max_tile_rows = kAvx512PanelTileRows;
};

// The layout of the body row_matmul_panels runs for the element type on `isa` (an AVX-512 level;
// the plain stand-in takes the AVX-512 one below them).
PanelRowLayout panel_row_layout(ElementType type, KernelIsa isa);

// The row tiles of a call: `count` near-equal tiles of at most max_tile_rows rows, the first
// rows % count of them one row longer.
struct PanelTiles {
    std::int64_t count;
    std::int64_t base;
    std::int64_t longer;
    PanelTiles(std::int64_t rows, std::int64_t max_tile_rows)
        : count((rows + max_tile_rows - 1) / max_tile_rows), base(rows / count), longer(rows % count) {}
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

// Bytes the rows take in the tile layout (rows x panel_inner_size elements of the tile type).
std::int64_t packed_rows_bytes(ElementType type, const PanelRowLayout& layout, std::int64_t rows, std::int64_t k);
// The k steps of the tile layout (k pairs in bfloat16 tiles, k padded to the panels' inner size in
// f32 tiles), and the input columns each step takes.
std::int64_t packed_rows_units(ElementType type, const PanelRowLayout& layout, std::int64_t k);
std::int64_t packed_rows_columns_per_unit(const PanelRowLayout& layout);
// Copies k steps unit_begin..unit_end-1 of args.x (args.rows rows of args.k) into the tile
// layout at `out`: tile after tile, each tile's rows interleaved per k step (widened to f32 for an
// f32 tile layout). Disjoint step ranges may be copied at once on several threads.
void pack_rows_for_panels(const RowMatmulArgs& args, const PanelRowLayout& layout, void* out,
                          std::int64_t unit_begin, std::int64_t unit_end);

struct PanelMatmulArgs {
    ElementType type = ElementType::Float32;  // of the weight, bias and y
    const void* x_tiles = nullptr;  // the rows as pack_rows_for_panels wrote them for the body's layout
    const void* panels = nullptr;   // as pack_weight_panels wrote them
    const void* bias = nullptr;     // [n] or null
    void* y = nullptr;              // [rows, n], row stride y_stride (elements)
    std::int64_t y_stride = 0;
    std::int64_t rows = 0;
    std::int64_t n = 0;
    std::int64_t k = 0;
};

// Whether the products on `isa` (AVX2 and above) take a weight's panel copy and this process may
// run them: the panel bodies below on the AVX-512 levels, panel_gemm on AVX2.
bool panel_kernel_runs_on(KernelIsa isa);
// Whether `isa` has a panel body (the AVX-512 levels) that this process may run.
bool panel_body_runs_on(KernelIsa isa);
// Whether this processor multiplies panel copies for the element type (on its best instruction set).
bool panel_kernel_supported(ElementType type);

// The fewest rows for which the panel kernel on `isa` beats the row kernel on it.
std::int64_t panel_rows_threshold(KernelIsa isa);

// Computes the outputs of panels panel_begin..panel_end-1 for every row with the body of `isa`,
// from rows copied in panel_row_layout(args.type, isa). Panels are taken two at a time from
// panel_begin, so a split over threads should start ranges at even panels. The processor must
// run the body (panel_body_runs_on).
void row_matmul_panels(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end, KernelIsa isa);

// The bodies behind row_matmul_panels, and a plain loop over any layout that stands in for a
// body built without its instruction set (on other processor families).
void row_matmul_panels_avx512(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end);
void row_matmul_panels_avx512_bf16(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end);
void row_matmul_panels_portable(const PanelMatmulArgs& args, const PanelRowLayout& layout, std::int64_t panel_begin,
                                std::int64_t panel_end);

}  // namespace tessalin::kernels
