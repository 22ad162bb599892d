#pragma once

// Parts of a large buffer of f32 elements as bindings. No binding may be larger than the device's
// maxStorageBufferRange, and its offset must be a multiple of minStorageBufferOffsetAlignment; an
// activation of hundreds of MB is therefore bound a range of rows at a time, each range through
// the aligned view that covers it (launch.hpp) and the index of its first element in that view
// (which the kernels take as a push constant).

#include <cstdint>

#include "vulkan/kernels/launch.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

// The aligned view of `buffer` that covers its f32 elements [first, first + count).
inline Window element_window(const Device& device, const BufferView& buffer, std::uint64_t first,
                             std::uint64_t count) {
    return aligned_window(device, buffer, first * 4, count * 4);
}

// How many f32 elements one binding holds wherever in a buffer they start: the range, less what
// the aligned start may add in front.
std::uint64_t elements_per_binding(const DeviceLimits& limits);

// The most rows of `cols` elements, each `row_stride` elements after the one before (less than
// `cols` where rows overlap), that one binding holds; 0 when not even one row fits.
std::uint64_t rows_per_binding(const DeviceLimits& limits, std::uint64_t row_stride, std::uint64_t cols);

}  // namespace tessalin::vulkan
