#pragma once

// How a kernel binds rows of an Activations layout: the smallest view, its start aligned as the
// device requires, that holds the rows a dispatch touches, and the layout counted in elements from
// that view's start, as the shaders read it (vulkan/shaders/linear_common.glsl, row_start).

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

// Elements [first, end) from the start of the layout's buffer view.
struct ElementSpan {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// The elements that columns [col, col + cols) of rows [first_row, first_row + rows) lie in
// (rows > 0, cols > 0).
ElementSpan row_span(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                     std::uint32_t cols);

// A layout as a shader reads it (row_start of rows.glsl): row r (numbered as in the Activations)
// starts at element
//   offset + (r / group_rows) * group_stride + (r % group_rows) * row_stride
// of `view` (offset + r * row_stride where group_rows is 0), in 32-bit arithmetic that wraps
// (offset may stand below the view's start: only the rows bound lie inside it).
struct BoundRows {
    BufferView view;
    std::uint32_t offset = 0;
    std::uint32_t row_stride = 0;
    std::uint32_t group_rows = 0;
    std::uint32_t group_stride = 0;
};

// The binding of the span above: its start aligned down to `alignment` (a power of two).
BoundRows bind_rows(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                    std::uint32_t cols, std::uint64_t alignment);

// The bytes that binding spans.
std::uint64_t bound_bytes(const Activations& a, std::uint32_t first_row, std::uint32_t rows, std::uint32_t col,
                          std::uint32_t cols, std::uint64_t alignment);

// The most rows from `first_row` (at most `max_rows`) whose binding fits `range` bytes; 0 when not
// even one row does.
std::uint32_t rows_within_range(const Activations& a, std::uint32_t first_row, std::uint32_t max_rows,
                                std::uint32_t col, std::uint32_t cols, std::uint64_t alignment, std::uint64_t range);

}  // namespace tessalin::vulkan
