/*
 * Helpers the small-kernel launchers share: a pipeline whose failure goes to the stream, one
 * workgroup per row spread over x and y, host data split into bounded updates, and bindings moved
 * back to the device's offset alignment with the gap returned as elements.
 */
#include "vulkan/kernels/launch.hpp"

#include <algorithm>

#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

namespace {
constexpr std::uint64_t kMaxGroupsAlongX = 65535;
constexpr std::size_t kMaxUpdateBytes = 65536;
}  // namespace

const Pipeline* launch_pipeline(CommandStream& stream, const ShaderCode& code, std::uint32_t storage_buffers,
                                std::uint32_t push_bytes) {
    auto pipeline = stream.device().pipeline(code, PipelineShape{storage_buffers, push_bytes});
    if (!pipeline) {
        stream.fail(std::move(pipeline.error()));
        return nullptr;
    }
    return *pipeline;
}

Groups row_groups(std::uint64_t rows) {
    const std::uint64_t x = std::min(rows, kMaxGroupsAlongX);
    // Zero rows give 0 by 0 groups and no division by zero; 70000 rows give 65535 by 2.
    const std::uint64_t y = x == 0 ? 0 : (rows + x - 1) / x;
    return Groups{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1};
}

void upload(CommandStream& stream, const BufferView& dst, std::span<const std::byte> bytes) {
    // An empty span records no update; 150000 bytes go as 65536, 65536 and 18928 at offsets 0,
    // 65536 and 131072.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxUpdateBytes) {
        const std::size_t size = std::min(kMaxUpdateBytes, bytes.size() - at);
        stream.update(dst.slice(at, size), bytes.subspan(at, size));
    }
}

Window aligned_window(const Device& device, const BufferView& view, std::uint64_t start, std::uint64_t bytes,
                      std::uint32_t element_bytes) {
    // A limit of 0 is taken as 1 so the modulo is defined. With view offset 100, start 60 and
    // alignment 64: begin 160, aligned 128, a view of 32 + bytes bytes, element offset 8.
    const std::uint64_t alignment = std::max<std::uint64_t>(device.limits().min_storage_buffer_offset_alignment, 1);
    const std::uint64_t begin = view.offset + start;
    const std::uint64_t aligned = begin - begin % alignment;
    return Window{BufferView{view.buffer, aligned, begin - aligned + bytes},
                  static_cast<std::uint32_t>((begin - aligned) / element_bytes)};
}

}  // namespace tessalin::vulkan
