#pragma once

// A linear layer's product y = x W^T + b for inputs of a few rows, on the hand-written row
// kernel (row_matmul.hpp) with the outputs split over the tensor library's own threads.

#include <cstdint>
#include <optional>

#include <torch/types.h>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

// The most rows the row kernel takes in each element type; more rows go to the tensor library.
std::int64_t linear_rows_limit(bool bfloat16);

// x [..., K] and weight [N, K] of one CPU float type (float32 or bfloat16), bias [N] of that
// type or undefined: x W^T + b as [..., N], computed with `isa` (which must be supported).
// None when the kernel does not apply: another device or type, a non-contiguous weight, or
// more rows than `max_rows`.
std::optional<torch::Tensor> linear_rows(const torch::Tensor& x, const torch::Tensor& weight,
                                         const torch::Tensor& bias, KernelIsa isa, std::int64_t max_rows);

// torch::linear(x, weight, bias), taking the row kernel (best instruction set, default row
// limit) where it applies and the fast paths are enabled.
torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

}  // namespace tessalin::kernels
