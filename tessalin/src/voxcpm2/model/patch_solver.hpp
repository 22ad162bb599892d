#pragma once

// Draws the next latent patch of every sequence: the conditioning vector from both language
// models' states, then the flow from noise (t = 1) towards speech (t = 0) over the time
// schedule, one guided velocity estimate per evaluated interval.

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"

namespace tessalin {

class VoxCpm2Model;

// lm_hidden and res_hidden [B, H], prefix_cond [B, P, D] (the previous patch) -> the new patch
// [B, P, D]. The start is Gaussian noise, or zeros while VOXCPM_Z_ZERO is set (read per call).
Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale);

// The "[vnorm] ..." line of one evaluated interval; mean_dv is NaN for the first of a patch.
std::string vnorm_line(std::uint64_t step, double t, double dt, float mean_v, float mean_dv);

}  // namespace tessalin
