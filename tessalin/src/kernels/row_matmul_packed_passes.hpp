#pragma once

// The loop every panel body shares: the panels of a call a few at a time (as many as the body's
// tiles take side by side), each group against every row tile. Generic over the body's tile
// functions; internal linkage, since each body's file is compiled for its own instruction set.

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/row_matmul_packed.hpp"

namespace tessalin::kernels {
namespace {

// Where a tile function writes: one tile of rows against `panels` panels side by side.
struct PanelTileTarget {
    std::int64_t first_row;  // of the tile
    std::int64_t first_output;
};

// The tile function for `rows` rows, from tables of PN side by side (the widest), then fewer.
// Tile(a, x_tile, panel, target) with x_tile the tile's rows in the tile layout.
template <typename Slot, typename Weight, std::size_t kMaxRows, std::size_t kWidths>
using PanelTileTables =
    std::array<std::array<void (*)(const PanelMatmulArgs&, const Slot*, const Weight*, PanelTileTarget), kMaxRows>,
               kWidths>;

// Runs panels panel_begin..panel_end-1: groups of kWidths panels (tables[0], the widest) while
// that many are left, then the rest with the narrower tables (tables[i] takes kWidths - i panels).
template <typename Slot, typename Weight, std::size_t kMaxRows, std::size_t kWidths>
void run_panel_tiles(const PanelMatmulArgs& a, std::int64_t panel_begin, std::int64_t panel_end,
                     const PanelTileTables<Slot, Weight, kMaxRows, kWidths>& tables) {
    const std::int64_t kp = panel_inner_size(a.type, a.k);
    const std::int64_t size = panel_elements(a.type, a.k);
    const auto* x = static_cast<const Slot*>(a.x_tiles);
    const auto* panels = static_cast<const Weight*>(a.panels);
    const PanelTiles tiles(a.rows, static_cast<std::int64_t>(kMaxRows));
    for (std::int64_t p = panel_begin; p < panel_end;) {
        const auto left = static_cast<std::size_t>(panel_end - p);
        const std::size_t width = left < kWidths ? left : kWidths;
        const auto& table = tables[kWidths - width];
        for (std::int64_t t = 0; t < tiles.count; ++t) {
            const std::int64_t first = tiles.first_row(t);
            table[static_cast<std::size_t>(tiles.rows_of(t) - 1)](a, x + first * kp, panels + p * size,
                                                                  {first, p * kPanelOutputs});
        }
        p += static_cast<std::int64_t>(width);
    }
}

}  // namespace
}  // namespace tessalin::kernels
