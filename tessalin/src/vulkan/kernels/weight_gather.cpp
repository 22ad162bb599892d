/*
 * Builds a destination weight matrix from a source one on the device, one destination part at a
 * time. Each destination part is first filled, then receives one gather dispatch per source part.
 * Each dispatch pushes the source part's element range, the destination part's rows and the
 * GatherMap's base, splits and hi/lo terms. Every source part can thus contribute to every
 * destination part without any single binding spanning the whole matrix.
 */
#include "vulkan/kernels/weight_gather.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kGatherGroupSize = 128;

struct GatherPush {
    std::uint32_t source_offset;
    std::uint32_t source_first;
    std::uint32_t source_count;
    std::uint32_t destination_offset;
    std::uint32_t first_row;
    std::uint32_t rows;
    std::uint32_t cols;
    std::int32_t base;
    std::uint32_t row_split;
    std::int32_t row_hi;
    std::int32_t row_lo;
    std::uint32_t col_split;
    std::int32_t col_hi;
    std::int32_t col_lo;
    std::uint32_t groups_x;
};

}  // namespace

// The vector becomes a one-row matrix with a single part, so it can serve as a gather source or
// destination.
WeightMatrix as_matrix(const WeightVector& vector) {
    return WeightMatrix{{WeightPart{vector.view, 0, 1}}, 1, vector.size, vector.type};
}

void record_weight_gather(CommandStream& stream, const WeightMatrix& source, const GatherMap& map,
                          const WeightMatrix& destination) {
    const Pipeline* pipeline = launch_pipeline(
        stream, by_weight_type(source.type, shaders::vae_weight_gather_f16, shaders::vae_weight_gather_f32), 2,
        sizeof(GatherPush));
    if (pipeline == nullptr) return;
    for (const WeightPart& to : destination.parts) {
        // The fill comes before any dispatch writes this part, so all the source parts' gathers
        // land on top of it.
        stream.fill(to.view);
        // The grid covers every destination element of the part: 32 rows of 1536 give 49152
        // elements, or 384 groups.
        const std::uint64_t elements = std::uint64_t{to.rows} * destination.cols;
        const Groups groups = row_groups(groups_for(elements, kGatherGroupSize));
        for (const WeightPart& from : source.parts) {
            // The source and destination offsets are 0 because each part's view starts at its
            // first row. source_first and source_count place the part in the whole matrix:
            // first_row 100 with 64 columns gives element 6400.
            stream.dispatch(
                *pipeline, {Binding{from.view, Access::Read}, Binding{to.view, Access::Write}},
                GatherPush{0, from.first_row * source.cols, from.rows * source.cols, 0, to.first_row, to.rows,
                           destination.cols, static_cast<std::int32_t>(map.base), map.row_split,
                           static_cast<std::int32_t>(map.row_hi), static_cast<std::int32_t>(map.row_lo), map.col_split,
                           static_cast<std::int32_t>(map.col_hi), static_cast<std::int32_t>(map.col_lo), groups.x},
                groups);
        }
    }
}

}  // namespace tessalin::vulkan
