#include "vulkan/kernels/row_binding.hpp"

#include <algorithm>

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kFloatBytes = 4;

// The element where row `row` starts, from the start of the layout's view.
std::uint64_t row_start(const Activations& a, std::uint64_t row) { return a.element_offset(row, 0); }

// The absolute byte in the buffer where the binding of the span starts.
std::uint64_t aligned_start(const Activations& a, const ElementSpan& span, std::uint64_t alignment) {
    const std::uint64_t start = a.buffer.offset + span.first * kFloatBytes;
    return start - start % alignment;
}

}  // namespace

ElementSpan row_span(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                     std::uint32_t cols) {
    const std::uint64_t last_row = std::uint64_t{first_row} + rows - 1;
    std::uint64_t first = row_start(a, first_row);
    std::uint64_t last = row_start(a, last_row);
    if (a.group_rows != 0) {
        // Within a group the rows ascend; the groups' first rows ascend, and so do their last
        // rows. Groups may interleave, so the group after the first may start lower than the
        // first row, and the group before the last may end higher than the last row.
        const std::uint64_t first_group = first_row / a.group_rows;
        const std::uint64_t last_group = last_row / a.group_rows;
        if (last_group > first_group) {
            first = std::min(first, row_start(a, (first_group + 1) * a.group_rows));
            last = std::max(last, row_start(a, last_group * a.group_rows - 1));
        }
    }
    return {first + col, last + col + cols};
}

BoundRows bind_rows(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                    std::uint32_t cols, std::uint64_t alignment) {
    const ElementSpan span = row_span(a, first_row, rows, col, cols);
    const std::uint64_t start = aligned_start(a, span, alignment);
    const std::uint64_t end = a.buffer.offset + span.end * kFloatBytes;
    BoundRows bound;
    bound.view = {a.buffer.buffer, start, end - start};
    // The layout's offset counted from the view's start, modulo 2^32 (it may fall below it).
    const auto offset_bytes = static_cast<std::int64_t>(a.buffer.offset + a.offset * kFloatBytes) -
                              static_cast<std::int64_t>(start);
    bound.offset = static_cast<std::uint32_t>(offset_bytes / static_cast<std::int64_t>(kFloatBytes));
    bound.row_stride = a.row_stride;
    bound.group_rows = a.group_rows;
    bound.group_stride = a.group_rows == 0 ? 0 : static_cast<std::uint32_t>(a.group_stride);
    return bound;
}

std::uint64_t bound_bytes(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                          std::uint32_t cols, std::uint64_t alignment) {
    const ElementSpan span = row_span(a, first_row, rows, col, cols);
    return a.buffer.offset + span.end * kFloatBytes - aligned_start(a, span, alignment);
}

std::uint32_t rows_within_range(const Activations& a, std::uint32_t first_row, std::uint32_t max_rows,
                                std::uint32_t col, std::uint32_t cols, std::uint64_t alignment, std::uint64_t range) {
    // The bound bytes grow with the rows: the most that fit, by bisection.
    if (bound_bytes(a, first_row, max_rows, col, cols, alignment) <= range) return max_rows;
    std::uint32_t fit = 0;
    std::uint32_t over = max_rows;
    while (over - fit > 1) {
        const std::uint32_t mid = fit + (over - fit) / 2;
        if (bound_bytes(a, first_row, mid, col, cols, alignment) <= range)
            fit = mid;
        else
            over = mid;
    }
    return fit;
}

}  // namespace tessalin::vulkan
