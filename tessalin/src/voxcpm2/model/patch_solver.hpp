#pragma once

// The CPU's solver of the next latent patch of every sequence: the conditioning vector from
// both language models' states, then the flow from noise (t = 1) towards speech (t = 0) over the
// time schedule (solve_patch_on, patch_solver_loop.hpp), one guided velocity estimate per
// evaluated interval.

#include <cstdint>
#include <optional>
#include <string>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "locdit/unified_cfm.hpp"
#include "voxcpm2/model/assembled_estimator.hpp"
#include "voxcpm2/model/generation_device.hpp"
#include "voxcpm2/model/generation_lines.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"

namespace tessalin {

class VoxCpm2Model;

// The solver of one generation, a PatchSolverDevice. On the CPU with the fused loops on, the
// estimator's tokens are assembled in one buffer kept for every pass of every patch
// (AssembledEstimator), the guidance and the Euler step are one pass, and the state is kept
// frame-major. Otherwise, and under a PlainElementwiseScope, each evaluation runs
// UnifiedCfm::estimate_velocity on the feature-major state.
class PatchSolver {
public:
    using Velocity = torch::Tensor;

    PatchSolver(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                double guidance_scale);

    // lm_hidden and res_hidden [B, H], prefix_cond [B, P, D] (the previous patch) -> the new patch
    // [B, P, D]. The start is Gaussian noise, or zeros while VOXCPM_Z_ZERO is set (read per call).
    Result<torch::Tensor> solve(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                const torch::Tensor& prefix_cond);

    // Starts a patch from the two states and the previous patch: noise drawn in their element
    // type, or zeros with `zero_start`.
    Result<void> begin(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                       const torch::Tensor& prefix_cond, bool zero_start);
    // The patch solved so far, [B, P, D].
    torch::Tensor patch() const;

    // The solver's passes (PatchSolverDevice, generation_device.hpp).
    Result<Velocity> velocity(PatchPoint at, double t, double dt, bool euler_step);
    Result<void> to_midpoint(const Velocity& v, double half_dt);
    Result<void> step(const Velocity& u, double dt);
    Result<Velocity> extrapolate(const Velocity& v, const Velocity& previous, double factor);
    Result<float> mean_magnitude(const Velocity& v);
    Result<float> mean_difference(const Velocity& v, const Velocity& previous);

private:
    const VoxCpm2Model& model_;
    TimeSchedule schedule_;
    SamplerKnobs knobs_;
    double guidance_scale_;
    bool assembled_ = false;
    AssembledEstimator estimator_;  // the assembled form's tokens
    VelocityInputs inputs_;         // the plain form's per-patch inputs
    torch::Tensor x_;               // the state: frame-major [B, P, D] assembled, else [B, D, P]
    torch::Tensor x_mid_;           // the midpoint state, in the same layout
};

// One patch with a solver of its own: PatchSolver(model, schedule, knobs, guidance_scale).solve(...).
Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale);

}  // namespace tessalin
