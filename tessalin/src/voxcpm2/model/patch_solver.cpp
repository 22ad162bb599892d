#include "voxcpm2/model/patch_solver.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_guidance.hpp"
#include "kernels/fused_switch.hpp"

#include "platform/environment.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

// The mean of |v| as a host float; 0 when the tensor holds nothing.
float mean_magnitude(const torch::Tensor& v) {
    if (v.numel() == 0) return 0.0f;
    return v.abs().mean().to(torch::kFloat32).item<float>();
}

std::string fixed(double value, int digits) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", value, digits);
}

struct PreviousVelocity {
    torch::Tensor v;
    double dt = 0.0;
};

}  // namespace

std::string vnorm_line(std::uint64_t step, double t, double dt, float mean_v, float mean_dv) {
    return fmt::format("[vnorm] step={} t={} dt={} mean|v|={} mean|dv|={}\n", step, fixed(t, 4), fixed(dt, 4),
                       fixed(mean_v, 5), fixed(mean_dv, 5));
}

PatchSolver::PatchSolver(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                         double guidance_scale)
    : model_(model), schedule_(schedule), knobs_(knobs), guidance_scale_(guidance_scale) {}

Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale) {
    return PatchSolver(model, schedule, knobs, guidance_scale).solve(lm_hidden, res_hidden, prefix_cond);
}

Result<torch::Tensor> PatchSolver::solve(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                         const torch::Tensor& prefix_cond) {
    c10::InferenceMode inference;
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    const bool assembled = fused_elementwise_enabled() && fused_elementwise_handles(prefix_cond) &&
                           prefix_cond.dim() == 3 && dit.in_proj->weight.device().is_cpu() &&
                           prefix_cond.scalar_type() == dit.in_proj->weight.scalar_type() &&
                           (prefix_cond.scalar_type() == torch::kFloat32 || prefix_cond.scalar_type() == torch::kBFloat16);
    return assembled ? solve_assembled(lm_hidden, res_hidden, prefix_cond)
                     : solve_plain(lm_hidden, res_hidden, prefix_cond);
}

const torch::Tensor& PatchSolver::time_token(double t, double dt) {
    const std::pair<double, double> key{t, model_.feat_decoder->dit_mean_mode ? dt : 0.0};
    for (const auto& [at, token] : time_tokens_)
        if (at == key) return token;
    time_tokens_.emplace_back(key, model_.feat_decoder->estimator->time_token(key.first, key.second));
    return time_tokens_.back().second;
}

Result<torch::Tensor> PatchSolver::assembled_velocity(const torch::Tensor& x, double t, double dt) {
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    const std::int64_t batch = x.size(0);
    const std::int64_t rows = tokens_.size(0);
    tokens_.select(1, n_mu_).copy_(time_token(t, dt).expand({rows, tokens_.size(2)}));
    const torch::Tensor x_tokens = dit.in_proj->forward(x);  // [B, P, H], the same for both halves
    const std::int64_t x_start = n_mu_ + 1 + frames_;
    tokens_.narrow(1, x_start, frames_).narrow(0, 0, batch).copy_(x_tokens);
    tokens_.narrow(1, x_start, frames_).narrow(0, batch, batch).copy_(x_tokens);
    auto decoded = dit.decoder->forward(tokens_, /*causal=*/false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return dit.out_proj->forward(decoded->hidden.narrow(1, x_start, frames_));
}

Result<torch::Tensor> PatchSolver::solve_assembled(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                                   const torch::Tensor& prefix_cond) {
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    const torch::Tensor mu =
        torch::cat({model_.lm_to_dit_proj->forward(lm_hidden), model_.res_to_dit_proj->forward(res_hidden)}, 1);
    const std::int64_t width = dim(dit.cond_proj->out_features);
    if (mu.dim() != 2 || mu.size(1) % width != 0)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "LocDiT conditioning must be [rows, a multiple of {}], got [{}]", width, fmt::join(mu.sizes(), ", "))));
    const std::int64_t batch = mu.size(0);
    const std::int64_t frames = prefix_cond.size(1);
    const std::int64_t features = prefix_cond.size(2);
    const std::int64_t n_mu = mu.size(1) / width;
    const std::vector<std::int64_t> shape{2 * batch, n_mu + 1 + 2 * frames, width};
    if (!tokens_.defined() || tokens_.sizes().vec() != shape || tokens_.scalar_type() != mu.scalar_type())
        tokens_ = torch::zeros(shape, mu.options());
    n_mu_ = n_mu;
    frames_ = frames;
    tokens_.narrow(0, 0, batch).narrow(1, 0, n_mu).copy_(mu.reshape({batch, n_mu, width}));
    const torch::Tensor cond_tokens = dit.cond_proj->forward(prefix_cond);  // [B, P, H]
    tokens_.narrow(1, n_mu + 1, frames).narrow(0, 0, batch).copy_(cond_tokens);
    tokens_.narrow(1, n_mu + 1, frames).narrow(0, batch, batch).copy_(cond_tokens);

    // The same start as the feature-major solver, laid out frame-major.
    const auto options = prefix_cond.options();
    torch::Tensor x = platform::environment_text("VOXCPM_Z_ZERO")
                          ? torch::zeros({batch, frames, features}, options)
                          : (torch::randn({batch, features, frames}, options) * 1.0).transpose(1, 2).contiguous();

    std::optional<PreviousVelocity> previous;
    for (const SolverInterval& interval : solver_intervals(schedule_)) {
        if (!interval.evaluates) continue;
        const double t = interval.t;
        const double dt = interval.dt;
        auto velocity = assembled_velocity(x, t, dt);
        if (!velocity) return std::unexpected(velocity.error());
        torch::Tensor v = torch::empty_like(x);
        const bool euler = knobs_.solver == OdeSolver::Euler;
        torch::Tensor no_state;
        fused_guided_euler_step(*velocity, guidance_scale_, dt, v, euler ? x : no_state);
        if (knobs_.log_vnorm) {
            const float mean_v = mean_magnitude(v);
            const float mean_dv = previous ? mean_magnitude(v - previous->v) : std::nanf("");
            std::fputs(vnorm_line(interval.k, t, dt, mean_v, mean_dv).c_str(), stderr);
        }
        if (!euler) {
            torch::Tensor u = v;
            if (knobs_.solver == OdeSolver::Midpoint) {
                const torch::Tensor x_mid = x - v * (0.5 * dt);
                auto second = assembled_velocity(x_mid, dt * (-0.5) + t, dt);
                if (!second) return std::unexpected(second.error());
                u = torch::empty_like(x);
                fused_guided_euler_step(*second, guidance_scale_, dt, u, no_state);
            } else if (previous && previous->dt > 0.0) {
                u = v + (v - previous->v) * (dt / (previous->dt + previous->dt));
            }
            x = x - u * dt;
        }
        previous = PreviousVelocity{std::move(v), dt};
    }
    return x;
}

Result<torch::Tensor> PatchSolver::solve_plain(const torch::Tensor& lm_hidden, const torch::Tensor& res_hidden,
                                               const torch::Tensor& prefix_cond) {
    const VoxCpm2Model& model = model_;
    const TimeSchedule& schedule = schedule_;
    const SamplerKnobs& knobs = knobs_;
    const double guidance_scale = guidance_scale_;
    const UnifiedCfm& cfm = *model.feat_decoder;
    const torch::Tensor mu =
        torch::cat({model.lm_to_dit_proj->forward(lm_hidden), model.res_to_dit_proj->forward(res_hidden)}, 1);
    const torch::Tensor cond = prefix_cond.transpose(1, 2);
    const std::int64_t batch = mu.size(0);
    const auto options = cond.options();
    torch::Tensor x = platform::environment_text("VOXCPM_Z_ZERO")
                          ? torch::zeros({batch, cond.size(1), cond.size(2)}, options)
                          : torch::randn({batch, cond.size(1), cond.size(2)}, options) * 1.0;

    VelocityInputs inputs;
    inputs.batch = static_cast<std::uint64_t>(batch);
    inputs.feat_dim = static_cast<std::uint64_t>(x.size(1));
    inputs.patch_size = static_cast<std::uint64_t>(x.size(2));
    inputs.mu_in = torch::cat({mu, torch::zeros_like(mu)}, 0);
    inputs.cond_in = torch::cat({cond, cond}, 0);
    inputs.cfg = guidance_scale;
    if (!cfm.dit_mean_mode) {
        auto prefix = cfm.estimator->prepare_prefix(inputs.mu_in, inputs.cond_in,
                                                    torch::zeros({2 * batch}, options.dtype(torch::kFloat32)));
        if (!prefix) return std::unexpected(prefix.error());
        inputs.prefix = std::move(*prefix);
    }

    std::optional<PreviousVelocity> previous;
    for (const SolverInterval& interval : solver_intervals(schedule)) {
        if (!interval.evaluates) continue;
        const double t = interval.t;
        const double dt = interval.dt;
        auto v = cfm.estimate_velocity(inputs, x, t, dt);
        if (!v) return std::unexpected(v.error());
        if (knobs.log_vnorm) {
            const float mean_v = mean_magnitude(*v);
            const float mean_dv = previous ? mean_magnitude(*v - previous->v) : std::nanf("");
            std::fputs(vnorm_line(interval.k, t, dt, mean_v, mean_dv).c_str(), stderr);
        }
        torch::Tensor u = *v;
        switch (knobs.solver) {
            case OdeSolver::Euler:
                break;
            case OdeSolver::Midpoint: {
                const torch::Tensor x_mid = x - *v * (0.5 * dt);
                auto second = cfm.estimate_velocity(inputs, x_mid, dt * (-0.5) + t, dt);
                if (!second) return std::unexpected(second.error());
                u = std::move(*second);
                break;
            }
            case OdeSolver::Ab2:
                if (previous && previous->dt > 0.0) u = *v + (*v - previous->v) * (dt / (previous->dt + previous->dt));
                break;
        }
        x = x - u * dt;
        previous = PreviousVelocity{std::move(*v), dt};
    }
    return x.transpose(1, 2);
}

}  // namespace tessalin
