#pragma once

// A linear layer's product y = x W^T + b for inputs of a few rows, on the hand-written row
// kernel (row_matmul.hpp) with the outputs split over the tensor library's own threads, or, for
// a weight that also keeps a panel copy (PackedLinearWeight) and enough rows, on the panel
// kernel (row_matmul_packed.hpp).

#include <cstdint>
#include <optional>

#include <torch/types.h>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

// A weight's copy in the panel layout, made once for layers that run many rows per step (it
// costs as much memory again as the weight). It remembers which weight it copies: once that
// weight's storage is replaced or written in place, the copy no longer applies and the products
// go back to the weight itself.
class PackedLinearWeight {
public:
    // None when the panel kernel does not take the weight (a CPU float32 or bfloat16 [N, K]
    // weight) or this processor lacks it.
    static std::optional<PackedLinearWeight> pack(const torch::Tensor& weight);

    // Whether this is still the copy of `weight`.
    bool matches(const torch::Tensor& weight) const;

    const torch::Tensor& panels() const { return panels_; }

private:
    torch::Tensor panels_;
    const void* source_ = nullptr;
    std::int64_t source_version_ = -1;  // -1: an inference tensor, which keeps no version
    std::int64_t out_features_ = 0;
    std::int64_t in_features_ = 0;
};

// The fewest rows for which the panel kernel beats the row kernel.
std::int64_t panel_rows_threshold();

// The most rows the row kernel takes in each element type; more rows go to the tensor library.
std::int64_t linear_rows_limit(bool bfloat16);

// x [..., K] and weight [N, K] of one CPU float type (float32 or bfloat16), bias [N] of that
// type or undefined: x W^T + b as [..., N], computed with `isa` (which must be supported).
// None when the kernel does not apply: another device or type, a non-contiguous weight, or
// more rows than `max_rows`. With `packed` (a copy of this weight) and at least
// panel_rows_threshold() rows on AVX-512, the panel kernel computes it.
std::optional<torch::Tensor> linear_rows(const torch::Tensor& x, const torch::Tensor& weight,
                                         const torch::Tensor& bias, KernelIsa isa, std::int64_t max_rows,
                                         const PackedLinearWeight* packed = nullptr);

// linear(silu(gate) * up, weight, bias) for gate_up [..., 2 * width] holding the gate then the
// up values of each row (an MLP's fused projection), the gated values rounded as fused_silu_mul
// rounds them. The panel kernel makes them while copying the rows into its layout, so they take
// no pass and no parallel region of their own; None where the panel kernel does not apply (as
// in linear_rows) or gate_up is not contiguous.
std::optional<torch::Tensor> gated_linear_rows(const torch::Tensor& gate_up, std::int64_t width,
                                               const torch::Tensor& weight, const torch::Tensor& bias, KernelIsa isa,
                                               std::int64_t max_rows, const PackedLinearWeight* packed);

// gated_linear_rows on the best instruction set and default row limit, where the fast paths are
// enabled.
std::optional<torch::Tensor> gated_linear(const torch::Tensor& gate_up, std::int64_t width, const torch::Tensor& weight,
                                          const torch::Tensor& bias, const PackedLinearWeight* packed);

// torch::linear(x, weight, bias), taking the row or panel kernel (best instruction set, default
// row limit) where it applies and the fast paths are enabled.
torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     const PackedLinearWeight* packed = nullptr);

}  // namespace tessalin::kernels
