/*
 * Solves the next latent patch of each sequence on the host. begin builds the conditioning from
 * the two projected hidden states and picks the assembled or the plain form from the tensors'
 * device, type and the fused-kernel switch. It then sets the starting state. solve_patch_on drives
 * the passes: velocity, to_midpoint, step, extrapolate and the two norms. All of them read and
 * update the shared x_ and x_mid_, so begin must come first. patch() returns the result as [B, P,
 * D] in either layout.
 */
#include "voxcpm2/model/patch_solver.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_guidance.hpp"
#include "kernels/fused_switch.hpp"
#include "platform/environment.hpp"
#include "voxcpm2/model/patch_solver_loop.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

// The mean of |v| as a host float; 0 when the tensor holds nothing.
float mean_of_magnitudes(const torch::Tensor& v) {
    // An empty tensor gives 0 rather than a mean over no elements.
    if (v.numel() == 0) return 0.0f;
    return v.abs().mean().to(torch::kFloat32).item<float>();
}

}  // namespace

PatchSolver::PatchSolver(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                         double guidance_scale)
    : model_(model), schedule_(schedule), knobs_(knobs), guidance_scale_(guidance_scale), estimator_(model) {}

Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale) {
    // Each call gets a fresh solver, so no estimator buffer or state is carried over from an
    // earlier patch.
    return PatchSolver(model, schedule, knobs, guidance_scale).solve(lm_hidden, res_hidden, prefix_cond);
}

Result<torch::Tensor> PatchSolver::solve(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                         const torch::Tensor& prefix_cond) {
    c10::InferenceMode inference;
    // The variable is read on every solve, so setting or clearing it affects the next patch.
    const bool zero_start = platform::environment_text("VOXCPM_Z_ZERO").has_value();
    if (auto begun = begin(lm_hidden, res_hidden, prefix_cond, zero_start); !begun)
        return std::unexpected(std::move(begun.error()));
    if (auto solved = solve_patch_on(*this, schedule_, knobs_); !solved) return std::unexpected(std::move(solved.error()));
    return patch();
}

Result<void> PatchSolver::begin(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                const torch::Tensor& prefix_cond, bool zero_start) {
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    // The assembled form needs the fused kernels enabled and able to take prefix_cond. It also
    // needs a 3-D prefix whose element type matches the estimator's CPU weights and is float32 or
    // bfloat16. Anything else takes the plain path.
    assembled_ = fused_elementwise_enabled() && fused_elementwise_handles(prefix_cond) && prefix_cond.dim() == 3 &&
                 dit.in_proj->weight.device().is_cpu() && prefix_cond.scalar_type() == dit.in_proj->weight.scalar_type() &&
                 (prefix_cond.scalar_type() == torch::kFloat32 || prefix_cond.scalar_type() == torch::kBFloat16);
    const torch::Tensor mu =
        torch::cat({model_.lm_to_dit_proj->forward(lm_hidden), model_.res_to_dit_proj->forward(res_hidden)}, 1);
    const auto options = prefix_cond.options();
    // Clears any midpoint left from the previous patch.
    x_mid_ = torch::Tensor();
    if (assembled_) {
        if (auto begun = estimator_.begin_patch(mu, prefix_cond); !begun) return begun;
        const std::int64_t batch = mu.size(0);
        const std::int64_t frames = prefix_cond.size(1);
        const std::int64_t features = prefix_cond.size(2);
        // The same start as the feature-major solver, laid out frame-major.
        x_ = zero_start ? torch::zeros({batch, frames, features}, options)
                        : (torch::randn({batch, features, frames}, options) * 1.0).transpose(1, 2).contiguous();
        return {};
    }

    const UnifiedCfm& cfm = *model_.feat_decoder;
    const torch::Tensor cond = prefix_cond.transpose(1, 2);
    const std::int64_t batch = mu.size(0);
    x_ = zero_start ? torch::zeros({batch, cond.size(1), cond.size(2)}, options)
                    : torch::randn({batch, cond.size(1), cond.size(2)}, options) * 1.0;
    inputs_ = VelocityInputs{};
    inputs_.batch = static_cast<std::uint64_t>(batch);
    inputs_.feat_dim = static_cast<std::uint64_t>(x_.size(1));
    inputs_.patch_size = static_cast<std::uint64_t>(x_.size(2));
    // The batch is doubled for guidance: rows 0..B-1 are conditioned on mu and rows B..2B-1 on
    // zeros, with the same cond in both halves.
    inputs_.mu_in = torch::cat({mu, torch::zeros_like(mu)}, 0);
    inputs_.cond_in = torch::cat({cond, cond}, 0);
    inputs_.cfg = guidance_scale_;
    // Outside dit_mean_mode the estimator prefix is prepared once per patch, over the doubled
    // batch of 2B rows, and kept in inputs_ for every velocity pass.
    if (!cfm.dit_mean_mode) {
        auto prefix = cfm.estimator->prepare_prefix(inputs_.mu_in, inputs_.cond_in,
                                                    torch::zeros({2 * batch}, options.dtype(torch::kFloat32)));
        if (!prefix) return std::unexpected(prefix.error());
        inputs_.prefix = std::move(*prefix);
    }
    return {};
}

// The plain state [B, D, P] is transposed to [B, P, D]. The assembled state already has that
// layout.
torch::Tensor PatchSolver::patch() const { return assembled_ ? x_ : x_.transpose(1, 2); }

Result<PatchSolver::Velocity> PatchSolver::velocity(PatchPoint at, double t, double dt, bool euler_step) {
    const torch::Tensor& point = at == PatchPoint::State ? x_ : x_mid_;
    if (assembled_) {
        auto raw = estimator_.velocity(point, t, dt);
        if (!raw) return std::unexpected(raw.error());
        torch::Tensor v = torch::empty_like(point);
        torch::Tensor no_state;
        // One fused pass writes the guided velocity into v. When euler_step is set it also updates
        // x_ in place; the empty no_state tensor leaves x_ alone.
        fused_guided_euler_step(*raw, guidance_scale_, dt, v, euler_step ? x_ : no_state);
        return v;
    }
    auto v = model_.feat_decoder->estimate_velocity(inputs_, point, t, dt);
    if (!v) return std::unexpected(v.error());
    // Euler update toward t = 0: the state moves by minus v times dt.
    if (euler_step) x_ = x_ - *v * dt;
    return v;
}

Result<void> PatchSolver::to_midpoint(const Velocity& v, double half_dt) {
    // The half step is taken from x_ itself; x_ is only replaced later, in step.
    x_mid_ = x_ - v * half_dt;
    return {};
}

Result<void> PatchSolver::step(const Velocity& u, double dt) {
    x_ = x_ - u * dt;
    return {};
}

Result<PatchSolver::Velocity> PatchSolver::extrapolate(const Velocity& v, const Velocity& previous, double factor) {
    // The loop passes factor = dt / (2 * previous dt). With equal intervals the factor is 0.5, so
    // the result is 1.5 v - 0.5 previous.
    return v + (v - previous) * factor;
}

Result<float> PatchSolver::mean_magnitude(const Velocity& v) { return mean_of_magnitudes(v); }

Result<float> PatchSolver::mean_difference(const Velocity& v, const Velocity& previous) {
    return mean_of_magnitudes(v - previous);
}

// Fails the build if PatchSolver stops meeting the interface that solve_patch_on requires.
static_assert(PatchSolverDevice<PatchSolver>);

}  // namespace tessalin
