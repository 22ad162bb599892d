#pragma once

#include <cstdint>
#include <vector>

#include <torch/types.h>

namespace tessalin {

// Tensors of at least this many bytes get an allocation of their own (see empty_weight_tensor).
inline constexpr std::size_t kLargeWeightBytes = std::size_t{1} << 20;

// An uninitialised tensor for a model weight. On the CPU, one of at least kLargeWeightBytes
// lives in its own page-aligned, huge-page backed allocation (platform::allocate_large),
// released when the tensor's storage goes; smaller ones, and other devices, come from the
// tensor library's allocator.
torch::Tensor empty_weight_tensor(const std::vector<std::int64_t>& shape, const torch::TensorOptions& options);

}  // namespace tessalin
