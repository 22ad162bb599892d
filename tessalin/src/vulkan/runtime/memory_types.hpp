#pragma once

// Which of a device's memory types holds each kind of buffer.

#include <cstdint>
#include <optional>

#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

// The best memory type among `allowed` (a buffer's memoryTypeBits) for `kind`: device-local
// memory for Device buffers; host-visible and coherent memory outside the device's own heap for
// Upload buffers (a device's host-visible window into its memory is often small); host-visible
// memory for Readback buffers, cached (the host reads it) and coherent where offered. None when no
// allowed type can hold the kind.
std::optional<std::uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                                MemoryKind kind);

}  // namespace tessalin::vulkan
