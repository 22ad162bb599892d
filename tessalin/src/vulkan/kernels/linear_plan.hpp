#pragma once

// Which kernel computes a linear product, and its workgroup and tile sizes: plain logic over the
// product's sizes and the device's limits (never over the load or the thread count), so that a
// product gives the same bits every time on one device.
//
// Up to kRowsKernelMaxRows rows the product is memory-bound (every weight is used by a few rows
// only): the rows kernel streams each weight once, for every row at once. Past that the tiled
// kernel reuses each weight it stages for a whole tile of rows, and each staged input for a tile
// of outputs.

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/device_choice.hpp"

namespace tessalin::vulkan {

inline constexpr std::uint32_t kRowsKernelMaxRows = 8;

// linear_rows.comp: teams of `team` invocations, each invocation `outputs` outputs for up to
// `rows_cap` rows, the rows staged `tile_k` columns at a time.
struct RowsKernelShape {
    std::uint32_t workgroup = 0;
    std::uint32_t team = 0;
    std::uint32_t outputs = 0;
    std::uint32_t rows_cap = 0;
    std::uint32_t tile_k = 0;

    std::uint32_t outputs_per_group() const { return workgroup / team * outputs; }
};

// linear_tiles.comp: tiles of tile_rows x tile_outputs, thread_rows x thread_outputs per
// invocation, tile_k inputs staged at a time; `shared_floats` for both staged tiles (and the
// norm's partial sums, and the sums of at least 16 rows of the tile on their way out).
struct TilesKernelShape {
    std::uint32_t tile_rows = 0;
    std::uint32_t tile_outputs = 0;
    std::uint32_t thread_rows = 0;
    std::uint32_t thread_outputs = 0;
    std::uint32_t tile_k = 0;
    std::uint32_t shared_floats = 0;

    std::uint32_t workgroup() const { return tile_rows / thread_rows * (tile_outputs / thread_outputs); }
};

struct LinearPlan {
    enum class Kernel { Rows, Tiles };
    Kernel kernel = Kernel::Rows;
    // The weights are read in whole vectors (8 halves or 4 floats): the inner size is a multiple.
    bool vector_loads = false;
    RowsKernelShape rows;    // Kernel::Rows
    TilesKernelShape tiles;  // Kernel::Tiles
};

// The plan of a product of `rows` rows, `in` inputs and `out` outputs (of its largest weight part).
LinearPlan plan_linear(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, std::uint32_t out,
                       ElementType weight_type);

// The plan of one kernel whatever the rows (the rows kernel takes at most kRowsKernelMaxRows):
// what plan_linear chooses from, and what the benchmark compares at the switch.
LinearPlan plan_rows_kernel(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, ElementType weight_type);
LinearPlan plan_tiles_kernel(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, std::uint32_t out,
                             ElementType weight_type);

}  // namespace tessalin::vulkan
