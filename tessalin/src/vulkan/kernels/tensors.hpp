#pragma once

// How the kernels see the model's values on the device. Activations are f32 rows; weights are
// stored f16 (or f32 under SONAREL_DTYPE=float32) as the checkpoint lays them out, split by rows
// into parts that each fit one binding.
//
// A binding's offset must be a multiple of the device's minStorageBufferOffsetAlignment, so a
// value that starts anywhere inside a buffer is named by an aligned view and an element offset
// from its start; the kernels take the offset as a push constant.

#include <cstdint>
#include <vector>

#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

enum class ElementType { F16, F32 };

inline std::uint32_t element_bytes(ElementType type) { return type == ElementType::F16 ? 2 : 4; }

// f32 values laid out as rows: row r of `rows`, column c of `cols`, at element
//   offset + (r / group_rows) * group_stride + (r % group_rows) * row_stride + c
// from the start of `buffer` (group_rows 0: one group, row r at offset + r * row_stride). Rows may
// overlap (row_stride < cols) where a kernel only reads them: a causal convolution sees frames
// t - 1 and t as one row.
struct Activations {
    BufferView buffer;
    std::uint64_t offset = 0;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t row_stride = 0;
    std::uint32_t group_rows = 0;
    std::uint64_t group_stride = 0;

    // `rows` x `cols` packed rows at `offset`.
    static Activations packed(BufferView buffer, std::uint32_t rows, std::uint32_t cols, std::uint64_t offset = 0) {
        return {buffer, offset, rows, cols, cols, 0, 0};
    }
    std::uint64_t element_offset(std::uint32_t row, std::uint32_t col) const {
        const std::uint64_t in_group = group_rows == 0 ? row : row % group_rows;
        const std::uint64_t group = group_rows == 0 ? 0 : row / group_rows;
        return offset + group * group_stride + in_group * row_stride + col;
    }
};

// Rows [first_row, first_row + rows) of a weight matrix, in a view of their own.
struct WeightPart {
    BufferView view;
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
};

// A weight matrix of `rows` outputs by `cols` inputs, row-major as stored ([out, in] for a linear
// layer, [out, in / groups * kernel] for a convolution, [in, out * kernel] for a transposed one).
struct WeightMatrix {
    std::vector<WeightPart> parts;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    ElementType type = ElementType::F16;

    std::uint64_t bytes() const { return std::uint64_t{rows} * cols * element_bytes(type); }
};

// A weight vector (a bias, a norm's gain, a Snake's alpha) of `size` values.
struct WeightVector {
    BufferView view;
    std::uint32_t size = 0;
    ElementType type = ElementType::F16;
};

}  // namespace tessalin::vulkan
