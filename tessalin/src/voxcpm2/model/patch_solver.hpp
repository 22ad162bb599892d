#pragma once

// Draws the next latent patch of every sequence: the conditioning vector from both language
// models' states, then the flow from noise (t = 1) towards speech (t = 0) over the time
// schedule, one guided velocity estimate per evaluated interval.

#include <cstdint>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"

namespace tessalin {

class VoxCpm2Model;

// The solver of one generation. On the CPU with the fused loops on, the estimator's tokens are
// assembled in one buffer kept for every pass of every patch (the mu and condition tokens written
// once per patch, the time and patch tokens once per pass), the time tokens are computed once per
// solver point, the patch projections run once for both guidance halves, and the guidance and the
// Euler step are one pass; the state is kept frame-major. Otherwise, and under a
// PlainElementwiseScope, each evaluation runs UnifiedCfm::estimate_velocity.
class PatchSolver {
public:
    PatchSolver(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                double guidance_scale);

    // lm_hidden and res_hidden [B, H], prefix_cond [B, P, D] (the previous patch) -> the new patch
    // [B, P, D]. The start is Gaussian noise, or zeros while VOXCPM_Z_ZERO is set (read per call).
    Result<torch::Tensor> solve(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                const torch::Tensor& prefix_cond);

private:
    Result<torch::Tensor> solve_plain(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                      const torch::Tensor& prefix_cond);
    Result<torch::Tensor> solve_assembled(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                          const torch::Tensor& prefix_cond);
    // The estimator's velocity [2B, P, D] of the frame-major state x [B, P, D] at t (with the
    // step size dt embedded in mean mode), from the assembled tokens.
    Result<torch::Tensor> assembled_velocity(const torch::Tensor& x, double t, double dt);
    const torch::Tensor& time_token(double t, double dt);

    const VoxCpm2Model& model_;
    TimeSchedule schedule_;
    SamplerKnobs knobs_;
    double guidance_scale_;
    torch::Tensor tokens_;  // [2B, n_mu + 1 + 2P, H]; unconditional mu tokens stay zero
    std::int64_t n_mu_ = 0;
    std::int64_t frames_ = 0;
    std::vector<std::pair<std::pair<double, double>, torch::Tensor>> time_tokens_;
};

// One patch with a solver of its own: PatchSolver(model, schedule, knobs, guidance_scale).solve(...).
Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale);

// The "[vnorm] ..." line of one evaluated interval; mean_dv is NaN for the first of a patch.
std::string vnorm_line(std::uint64_t step, double t, double dt, float mean_v, float mean_dv);

}  // namespace tessalin
