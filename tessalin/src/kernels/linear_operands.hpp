#pragma once

// Which CPU tensors the hand-written linear products take, and as what element type. Internal to
// the kernels module.

#include <cstdint>
#include <optional>

#include <torch/types.h>

#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

// The kernels' element type of a tensor type: float32 or bfloat16, none for others.
std::optional<ElementType> element_type(c10::ScalarType type);

// The kernels' element type when they take x (last dimension `inner`) against weight and bias: CPU
// tensors of one float type, a contiguous [N, inner] weight and a contiguous [N] bias or none.
std::optional<ElementType> kernel_type(const torch::Tensor& x, std::int64_t inner, const torch::Tensor& weight,
                                       const torch::Tensor& bias);

}  // namespace tessalin::kernels
