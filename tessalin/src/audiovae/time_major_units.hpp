#pragma once

// What the decoder's and the encoder's time-major passes share: the residual units (Snake, the
// dilated depthwise convolution and Snake in one fused pass, then the point-wise convolution as
// one product added in place onto the activation), the Snake terms and convolution taps as those
// kernels take them, and the product itself. A point-wise bias is not added to the activation:
// it accumulates into a pending per-channel bias that the next Snake folds into its shift.

#include <array>
#include <cstdint>
#include <utility>

#include <torch/types.h>

#include "audiovae/layers.hpp"
#include "audiovae/time_major_kernels.hpp"

namespace tessalin {

// t as a contiguous f32 vector.
torch::Tensor f32_vector(const torch::Tensor& t);

// alpha and 1 / (alpha + 1e-9) of a Snake, f32 [C] each (see Snake1d::inverse_alpha).
std::pair<torch::Tensor, torch::Tensor> snake_alpha(const Snake1d& snake);

// A depthwise or single-output causal convolution weight [O, I, K] as f32 [K, O*I]: tap k of
// every channel in one row.
torch::Tensor taps_by_row(const torch::Tensor& weight);

// Whether a residual unit over `channels` has the depthwise form the fused pass takes.
bool is_depthwise_unit(const CausalResidualUnit& unit, std::uint64_t channels);

// out = a b, or out += a b when `accumulate`; a [M, K], b [K, N] and out [M, N], contiguous and
// of one type: f32 through the f32 product the CPU paths share (the tensor library's own goes
// through a BLAS that is about half as fast on these shapes), bfloat16 accumulated in f32.
void multiply(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate);

struct TimeMajorUnit {
    torch::Tensor alpha1, inverse1;
    DepthwiseTaps depthwise;
    torch::Tensor alpha2, inverse2;
    torch::Tensor pointwise;       // [C_in, C_out], the activation's type
    torch::Tensor pointwise_bias;  // f32 [C]
};

using TimeMajorUnits = std::array<TimeMajorUnit, 3>;

// The three residual units of a block, derived from its modules.
TimeMajorUnits time_major_units(const CausalResidualUnit& res1, const CausalResidualUnit& res2,
                                const CausalResidualUnit& res3);

// Runs the units on x [B, T, C] in place, `work` an area of at least B*T*C elements of x's type;
// returns the pending bias after them, given the one before.
torch::Tensor run_time_major_units(torch::Tensor& x, const TimeMajorUnits& units, torch::Tensor pending,
                                   const torch::Tensor& work);

}  // namespace tessalin
