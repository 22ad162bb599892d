#pragma once

// Weights rearranged once on the device into the layout a product reads, in the element type they
// are stored in (vae_weight_gather.comp): a transposed convolution's taps as phases of output
// rows, a convolution's taps outermost in a row, a bias repeated per phase.

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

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

// A vector as a matrix of one row.
WeightMatrix as_matrix(const WeightVector& vector);

// Fills every element of `destination` from `source` (of its element type) by `map`, and the
// rounding of its parts' views with zeros.
void record_weight_gather(CommandStream& stream, const WeightMatrix& source, const GatherMap& map,
                          const WeightMatrix& destination);

}  // namespace tessalin::vulkan
