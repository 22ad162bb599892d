#include "vulkan/kernels/weight_gather.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vulkan/kernels/kernel_pipeline.hpp"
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

Result<OwnedWeight> allocate_weight(Device& device, std::uint32_t rows, std::uint32_t cols, ElementType type) {
    const std::uint64_t row_bytes = std::uint64_t{cols} * element_bytes(type);
    const std::uint64_t fit = std::min(device.limits().max_storage_buffer_range, device.limits().max_memory_allocation_size) /
                              std::max<std::uint64_t>(row_bytes, 1);
    if (fit == 0) {
        return std::unexpected(VoxCpmError::unsupported(
            fmt::format("a weight row of {} bytes does not fit one binding of the Vulkan device ({} bytes)", row_bytes,
                        device.limits().max_storage_buffer_range)));
    }
    OwnedWeight weight;
    weight.matrix.rows = rows;
    weight.matrix.cols = cols;
    weight.matrix.type = type;
    for (std::uint64_t first = 0; first < rows || (rows == 0 && first == 0); first += fit) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, rows - first));
        auto buffer = device.allocate(std::max<std::uint64_t>(count * row_bytes, 4), MemoryKind::Device);
        if (!buffer) return std::unexpected(std::move(buffer.error()));
        weight.matrix.parts.push_back(WeightPart{buffer->view().slice(0, count * row_bytes),
                                                 static_cast<std::uint32_t>(first), count});
        weight.buffers.push_back(std::move(*buffer));
        if (rows == 0) break;
    }
    return weight;
}

WeightMatrix as_matrix(const WeightVector& vector) {
    return WeightMatrix{{WeightPart{vector.view, 0, 1}}, 1, vector.size, vector.type};
}

void record_weight_gather(CommandStream& stream, const WeightMatrix& source, const GatherMap& map,
                          const WeightMatrix& destination) {
    const Pipeline* pipeline = kernel_pipeline(
        stream, by_weight_type(source.type, shaders::vae_weight_gather_f16, shaders::vae_weight_gather_f32), 2,
        sizeof(GatherPush));
    if (pipeline == nullptr) return;
    for (const WeightPart& to : destination.parts) {
        const std::uint64_t elements = std::uint64_t{to.rows} * destination.cols;
        const Groups groups = flat_groups(groups_for(elements, kGatherGroupSize));
        for (const WeightPart& from : source.parts) {
            stream.dispatch(*pipeline, {Binding{from.view, Access::Read}, Binding{to.view, Access::Write}},
                            GatherPush{0, from.first_row * source.cols, from.rows * source.cols, 0, to.first_row, to.rows,
                                 destination.cols, static_cast<std::int32_t>(map.base), map.row_split,
                                 static_cast<std::int32_t>(map.row_hi), static_cast<std::int32_t>(map.row_lo),
                                 map.col_split, static_cast<std::int32_t>(map.col_hi),
                                 static_cast<std::int32_t>(map.col_lo), groups.x},
                            groups);
        }
    }
}

}  // namespace tessalin::vulkan
