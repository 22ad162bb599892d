#include "vulkan/kernels/linear_plan.hpp"

#include <algorithm>
#include <bit>

namespace tessalin::vulkan {

namespace {

// Rows kernel. 128 invocations in teams of up to 32 lanes, two outputs each: a team reads a
// weight row in runs of 32 vectors (512 bytes of halves), and 1024 outputs make 128 groups, enough
// to keep a GPU's memory busy through a decode step's smallest products.
constexpr std::uint32_t kRowsWorkgroup = 128;
constexpr std::uint32_t kMaxTeam = 32;
constexpr std::uint32_t kShortTeam = 8;
constexpr std::uint32_t kRowsOutputs = 2;
// The staged rows' share of shared memory: more would cost the groups a multiprocessor holds.
constexpr std::uint32_t kRowsStagingBytes = 16384;
// The RMS norm's partial sums per row (NORM_PARTIALS of linear_common.glsl).
constexpr std::uint32_t kNormPartials = 32;

// Tiled kernel: up to 4 x 4 outputs per invocation; narrower tiles where a product would
// otherwise make fewer groups than a GPU has multiprocessors; inner tiles from 16 to 64 inputs,
// as long as the staging budget allows and each invocation loads at most 4 inputs per tile (each
// load inlines the transforms: more make large shaders for little gain).
constexpr std::uint32_t kThreadLines = 16;
constexpr std::uint32_t kMaxThreadOutputs = 4;
constexpr std::uint32_t kMinGroups = 64;
constexpr std::uint32_t kTilesStagingBytes = 16384;
constexpr std::uint32_t kShortestTileK = 16;
constexpr std::uint32_t kLongestTileK = 64;
constexpr std::uint32_t kMaxInputLoads = 4;

std::uint32_t vector_length(ElementType type) { return type == ElementType::F16 ? 8 : 4; }

std::uint32_t ceil_div(std::uint32_t value, std::uint32_t step) { return (value + step - 1) / step; }

std::uint32_t max_invocations(const DeviceLimits& limits) {
    return std::min(limits.max_workgroup_invocations, limits.max_workgroup_size[0]);
}

bool takes_vectors(std::uint32_t in, ElementType type) { return in % vector_length(type) == 0; }

}  // namespace

LinearPlan plan_rows_kernel(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, ElementType weight_type) {
    LinearPlan plan;
    plan.kernel = LinearPlan::Kernel::Rows;
    plan.vector_loads = takes_vectors(in, weight_type);
    RowsKernelShape& shape = plan.rows;
    shape.workgroup = std::bit_floor(std::min(kRowsWorkgroup, max_invocations(limits)));
    const std::uint32_t chunk = plan.vector_loads ? vector_length(weight_type) : 1;
    // Teams of kMaxTeam lanes, of kShortTeam for rows of that many chunks or fewer (the
    // projections from a latent patch's 64 values), which would leave most of a team idle.
    shape.team = std::min(ceil_div(in, chunk) <= kShortTeam ? kShortTeam : kMaxTeam, shape.workgroup);
    shape.outputs = kRowsOutputs;
    // A decode step's one row, or up to kRowsKernelMaxRows (the rows past the call's are skipped
    // by a uniform test): two shapes, so that few pipelines are made.
    shape.rows_cap = rows <= 1 ? 1 : kRowsKernelMaxRows;
    // A power of two (few pipelines again) of whole runs of a team's chunks, so that a lane's sum
    // runs over the same chunks whatever the tile; no wider than the row (short rows leave shared
    // memory to other groups); wide enough to hold the final tree's partial sums.
    const std::uint32_t run = shape.team * chunk;
    const std::uint32_t staging = std::min(kRowsStagingBytes, limits.max_shared_memory_bytes) / 4 - shape.rows_cap;
    std::uint32_t tile = std::bit_floor(staging / shape.rows_cap);
    tile = std::min(tile, std::bit_ceil(std::max(in, 1u)));
    shape.tile_k = std::max({tile, run, shape.workgroup * shape.outputs, kNormPartials});
    return plan;
}

LinearPlan plan_tiles_kernel(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, std::uint32_t out,
                             ElementType weight_type) {
    LinearPlan plan;
    plan.kernel = LinearPlan::Kernel::Tiles;
    plan.vector_loads = takes_vectors(in, weight_type);
    TilesKernelShape& shape = plan.tiles;
    // 16 lines of 16 invocations (of 8 where the device takes fewer than 256), each line
    // thread_rows rows of the tile, each column thread_outputs outputs.
    const std::uint32_t columns = max_invocations(limits) >= 256 ? 16 : 8;
    // The fewest rows a tile needs: the estimator's 22 rows take one tile of 32.
    shape.tile_rows = rows <= 16 ? 16 : rows <= 32 ? 32 : 64;
    shape.thread_rows = shape.tile_rows / kThreadLines;
    shape.tile_outputs = kMaxThreadOutputs * columns;
    const std::uint32_t row_tiles = ceil_div(std::max(rows, 1u), shape.tile_rows);
    while (shape.tile_outputs > columns && std::uint64_t{row_tiles} * ceil_div(out, shape.tile_outputs) < kMinGroups)
        shape.tile_outputs /= 2;
    shape.thread_outputs = shape.tile_outputs / columns;
    // Both tiles are stored with a pad of one per inner column.
    const std::uint32_t pitches = shape.tile_rows + 1 + shape.tile_outputs + 1;
    const std::uint32_t budget = std::min(kTilesStagingBytes, limits.max_shared_memory_bytes) / 4 - shape.tile_rows;
    shape.tile_k = kLongestTileK;
    while (shape.tile_k > kShortestTileK && (shape.tile_k * pitches > budget ||
                                             shape.tile_rows * shape.tile_k > kMaxInputLoads * shape.workgroup()))
        shape.tile_k /= 2;
    // Also the norm's partial sums, and a band of at least 16 rows of sums on their way out.
    shape.shared_floats = std::max({shape.tile_k * pitches, shape.tile_rows * kNormPartials,
                                    kThreadLines * shape.tile_outputs});
    return plan;
}

LinearPlan plan_linear(const DeviceLimits& limits, std::uint32_t rows, std::uint32_t in, std::uint32_t out,
                       ElementType weight_type) {
    if (rows <= kRowsKernelMaxRows) return plan_rows_kernel(limits, rows, in, weight_type);
    return plan_tiles_kernel(limits, rows, in, out, weight_type);
}

}  // namespace tessalin::vulkan
