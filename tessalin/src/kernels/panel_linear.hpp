#pragma once

// Linear layers' products on panel_gemm where it runs (panel_gemm_runs_on): the products of more
// rows than the row kernel takes, and of a few dozen rows against a weight's panel copy, on the
// compute threads. They also take over the steps on either side of a product in a decoder layer:
// the rows can be the RMS norm or the SiLU gate of the input, made once as the threads start, and
// the outputs can be added to the residual stream as they are stored: one parallel region where
// the separate steps take two or three, with the same bits.

#include <cstdint>
#include <optional>

#include <torch/types.h>

#include "kernels/kernel_isa.hpp"
#include "kernels/linear_rows.hpp"
#include "kernels/panel_gemm.hpp"

namespace tessalin::kernels {

// How a product's rows come from its input x.
struct LinearRows {
    RowSource source = RowSource::Rows;  // Rows: x itself; Gated: x holds gate then up; Normed
    torch::Tensor norm_weight;           // Normed: the norm's weight [K]
    float eps = 0.0f;                    // Normed
};

// The residual stream a product's outputs are added to: residual + y (scaled as fused_scaled_add
// scales it), in the residual's type and shape.
struct ResidualAdd {
    torch::Tensor residual;
    std::optional<double> scale;
    bool in_place = false;  // the sum written into residual itself
};

// Whether a product of `rows` rows by `weight` runs on panel_gemm with `isa`: where panel_gemm runs
// on it, with at least panel_rows_threshold() rows and `packed` a copy of weight, or with more rows
// than linear_rows_limit().
bool panel_linear_applies(KernelIsa isa, std::int64_t rows, const torch::Tensor& weight,
                          const PackedLinearWeight* packed);

// x [..., K] (gated: [..., 2K]) by weight [N, K] + bias [N] (or undefined), its rows made as `rows`
// says, and added to `residual` when given: [..., N], computed with `isa`. None where
// panel_linear_applies does not hold or the operands are not the kernels' (as in linear_rows; a
// residual of another shape or type, or whose rows do not have adjacent columns).
std::optional<torch::Tensor> panel_linear(KernelIsa isa, const torch::Tensor& x, const LinearRows& rows,
                                          const torch::Tensor& weight, const torch::Tensor& bias,
                                          const PackedLinearWeight* packed, const ResidualAdd* residual = nullptr);

// panel_linear on the best instruction set, where the fast paths are enabled.
std::optional<torch::Tensor> panel_linear(const torch::Tensor& x, const LinearRows& rows, const torch::Tensor& weight,
                                          const torch::Tensor& bias, const PackedLinearWeight* packed,
                                          const ResidualAdd* residual = nullptr);

}  // namespace tessalin::kernels
