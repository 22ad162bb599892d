#pragma once

// Weights rearranged once on the device into the layout a product reads, in the element type they
// are stored in (vae_weight_gather.comp): a transposed convolution's taps as phases of output
// rows, a convolution's taps outermost in a row, a bias repeated per phase.

#include <cstdint>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

// Where destination row o, column i comes from: source element (counted over the whole source
// matrix, row-major)
//   base + (o / row_split) * row_hi + (o % row_split) * row_lo + (i / col_split) * col_hi
//        + (i % col_split) * col_lo.
struct GatherMap {
    std::int64_t base = 0;
    std::uint32_t row_split = 1;
    std::int64_t row_hi = 0;
    std::int64_t row_lo = 0;
    std::uint32_t col_split = 1;
    std::int64_t col_hi = 0;
    std::int64_t col_lo = 0;
};

// A weight matrix the caller owns, in parts of whole rows that each fit one binding.
struct OwnedWeight {
    WeightMatrix matrix;
    std::vector<DeviceBuffer> buffers;

    // The matrix's only row as a vector (a bias).
    WeightVector as_vector() const { return {matrix.parts.front().view, matrix.cols, matrix.type}; }
};

Result<OwnedWeight> allocate_weight(Device& device, std::uint32_t rows, std::uint32_t cols, ElementType type);

// A vector as a matrix of one row.
WeightMatrix as_matrix(const WeightVector& vector);

// Fills every element of `destination` from `source` (of its element type) by `map`.
void record_weight_gather(CommandStream& stream, const WeightMatrix& source, const GatherMap& map,
                          const WeightMatrix& destination);

}  // namespace tessalin::vulkan
