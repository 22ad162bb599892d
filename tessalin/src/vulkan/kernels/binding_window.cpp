/*
 * Works out how many f32 elements, or rows of them, one storage binding holds once the worst
 * alignment slack at its start is taken off.
 */
#include "vulkan/kernels/binding_window.hpp"

#include <algorithm>

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kElementBytes = 4;

// The most bytes an aligned window can put in front of its first element; e.g. an alignment of 64
// gives 60.
std::uint64_t start_slack(const DeviceLimits& limits) {
    return std::max(limits.min_storage_buffer_offset_alignment, kElementBytes) - kElementBytes;
}

}  // namespace

std::uint64_t elements_per_binding(const DeviceLimits& limits) {
    const std::uint64_t slack = start_slack(limits);
    return limits.max_storage_buffer_range > slack ? (limits.max_storage_buffer_range - slack) / kElementBytes : 0;
}

std::uint64_t rows_per_binding(const DeviceLimits& limits, std::uint64_t row_stride, std::uint64_t cols) {
    const std::uint64_t room = elements_per_binding(limits);
    if (room < cols) return 0;
    // n rows span (n - 1) * row_stride + cols elements; e.g. room 1000, cols 100 and stride 300
    // give 4 rows.
    return row_stride == 0 ? room : (room - cols) / row_stride + 1;
}

}  // namespace tessalin::vulkan
