#include "voxcpm2/model/patch_solver.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <torch/torch.h>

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

Result<torch::Tensor> solve_patch(const VoxCpm2Model& model, const torch::Tensor& lm_hidden,
                                  const torch::Tensor& res_hidden, const torch::Tensor& prefix_cond,
                                  const TimeSchedule& schedule, const SamplerKnobs& knobs, double guidance_scale) {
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
