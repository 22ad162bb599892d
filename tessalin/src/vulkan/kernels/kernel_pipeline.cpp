/*
 * Looks up a shader's pipeline on the device, hands a failure to the stream and returns null, and
 * splits a flat workgroup count into x by y.
 */
#include "vulkan/kernels/kernel_pipeline.hpp"

#include <algorithm>

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kFlatMaxGroups = 65535;

}  // namespace

const Pipeline* kernel_pipeline(CommandStream& stream, const ShaderCode& code, std::uint32_t storage_buffers,
                                std::uint32_t push_constant_bytes) {
    auto pipeline = stream.device().pipeline(code, PipelineShape{storage_buffers, push_constant_bytes});
    if (!pipeline) {
        stream.fail(std::move(pipeline.error()));
        return nullptr;
    }
    return *pipeline;
}

Groups flat_groups(std::uint64_t count) {
    // Clamping to at least 1 keeps groups_for from dividing by zero: 0 gives 1 by 0 groups, and
    // 100000 gives 65535 by 2.
    const std::uint64_t x = std::clamp<std::uint64_t>(count, 1, kFlatMaxGroups);
    return Groups{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(groups_for(count, x)), 1};
}

}  // namespace tessalin::vulkan
