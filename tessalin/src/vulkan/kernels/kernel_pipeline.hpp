#pragma once

// What the launchers of small kernels share: the pipeline of a shader, its failure kept by the
// stream, and the workgroups of a count too large for one dimension of a dispatch.

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/pipeline.hpp"

namespace tessalin::vulkan {

// The pipeline of `code` with `storage_buffers` bindings and a push block of `Push`; null after
// handing the failure to the stream (the next submit or wait returns it).
const Pipeline* kernel_pipeline(CommandStream& stream, const ShaderCode& code, std::uint32_t storage_buffers,
                                std::uint32_t push_constant_bytes);

// `count` workgroups as x by y (x at most 65535, the least every device allows); the kernels
// number them y * x + x and skip those past the count.
Groups flat_groups(std::uint64_t count);

// Workgroups of `size` invocations for `items` items, rounded up.
inline std::uint64_t groups_for(std::uint64_t items, std::uint64_t size) { return (items + size - 1) / size; }

// The shader of a weight type's variant.
inline const ShaderCode& by_weight_type(ElementType type, const ShaderCode& f16, const ShaderCode& f32) {
    return type == ElementType::F16 ? f16 : f32;
}

}  // namespace tessalin::vulkan
