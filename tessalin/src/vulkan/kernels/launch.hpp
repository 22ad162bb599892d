#pragma once

// What the launchers of the model's small kernels share: their pipeline (a failure to make it is
// kept by the stream), the workgroup counts of one workgroup per row, and bindings that start
// inside a buffer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/pipeline.hpp"

namespace tessalin::vulkan {

// The pipeline of `code` with `storage_buffers` bindings and a push-constant block of
// `push_bytes`, or null after handing the failure to the stream.
const Pipeline* launch_pipeline(CommandStream& stream, const ShaderCode& code, std::uint32_t storage_buffers,
                                std::uint32_t push_bytes);

// One workgroup per row for `rows` rows (workgroup_row() in rows.glsl): at most 65535 along x,
// the rest along y. Any count of workgroups numbered y * x + x is split so too.
Groups row_groups(std::uint64_t rows);

// Workgroups of `size` invocations for `items` items, rounded up.
inline std::uint64_t groups_for(std::uint64_t items, std::uint64_t size) { return (items + size - 1) / size; }

// The shader of a weight type's variant.
inline const ShaderCode& by_weight_type(ElementType type, const ShaderCode& f16, const ShaderCode& f32) {
    return type == ElementType::F16 ? f16 : f32;
}

// A binding of the bytes [start, start + bytes) of `view` whose offset meets the device's
// alignment: the view from the aligned byte of its buffer at or before `start`, and the elements
// of `element_bytes` from there to `start`.
struct Window {
    BufferView view;
    std::uint32_t element_offset = 0;
};
Window aligned_window(const Device& device, const BufferView& view, std::uint64_t start, std::uint64_t bytes,
                      std::uint32_t element_bytes = 4);

// Host data into `dst` inside the batch, in updates of at most 65536 bytes (a multiple of 4).
void upload(CommandStream& stream, const BufferView& dst, std::span<const std::byte> bytes);

// The push-constant form of an element offset (the kernels address 32-bit element indices).
inline std::uint32_t element_index(std::uint64_t offset) { return static_cast<std::uint32_t>(offset); }

}  // namespace tessalin::vulkan
