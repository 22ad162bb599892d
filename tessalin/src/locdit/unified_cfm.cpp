/*
 * Computes one classifier-free guided velocity for the flow-matching solver. The solver state is
 * stacked twice, so that one estimator pass gives conditional velocities for the first B rows and
 * unconditional ones for the rest, and cfg_zero_star combines the two. cfg_zero_star uses the
 * fused kernel when it is enabled and both inputs share type and shape, otherwise it uses f32
 * tensor arithmetic. The per-patch prefix is either handed in or prepared for each call.
 */
#include "locdit/unified_cfm.hpp"

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_guidance.hpp"
#include "kernels/fused_switch.hpp"

namespace tessalin {

namespace {

// `count` copies of `value` as f32, built on the host and uploaded.
torch::Tensor time_vector(double value, std::int64_t count, const torch::Device& device) {
    // The value is rounded to f32 on the host before it fills the vector.
    return torch::full({count}, static_cast<float>(value), torch::kFloat32).to(device);
}

}  // namespace

torch::Tensor cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg) {
    c10::InferenceMode inference;
    // The fused path is taken only when it is enabled, it handles conditional's tensor, and
    // unconditional has the same type and sizes.
    if (fused_elementwise_enabled() && fused_elementwise_handles(conditional) &&
        unconditional.scalar_type() == conditional.scalar_type() && unconditional.sizes() == conditional.sizes())
        return fused_cfg_zero_star(conditional, unconditional, cfg);
    const auto type = conditional.scalar_type();
    const std::int64_t b = conditional.size(0);
    const torch::Tensor c = conditional.to(torch::kFloat32);
    const torch::Tensor u = unconditional.to(torch::kFloat32);
    // Each sequence is flattened to one row, so the dot product and the squared norm run over all
    // its D*P values.
    const torch::Tensor c_rows = c.reshape({b, -1});
    const torch::Tensor u_rows = u.reshape({b, -1});
    const torch::Tensor dot = (c_rows * u_rows).sum(1, /*keepdim=*/true);
    const torch::Tensor square = (u_rows * u_rows).sum(1, /*keepdim=*/true);
    // The per-sequence scale is reshaped to [b, 1, 1] and expanded over u's shape.
    const torch::Tensor st = (dot / (square + 1e-8)).reshape({b, 1, 1}).expand_as(u);
    // Example: cfg 2 and st 0.5 give u * -0.5 + 2c. The result is cast back to conditional's type.
    return (u * (st * (1.0 - cfg)) + c * cfg).to(type);
}

// in_channels and feat_dim both take feat_dim_; sigma_min, cfg_rate and dit_mean_mode are copied
// from the DiT configuration.
UnifiedCfm::UnifiedCfm(std::shared_ptr<VoxCpmLocDiTV2> estimator_, std::uint64_t feat_dim_,
                       const VoxCpmDitConfig& dit_config)
    : TreeModule("UnifiedCfm"),
      in_channels(feat_dim_),
      feat_dim(feat_dim_),
      sigma_min(static_cast<double>(dit_config.cfm_config.sigma_min)),
      cfg_rate(static_cast<double>(dit_config.cfm_config.inference_cfg_rate)),
      dit_mean_mode(dit_config.dit_mean_mode) {
    estimator = register_module("estimator", std::move(estimator_));
}

Result<torch::Tensor> UnifiedCfm::estimate_velocity(const VelocityInputs& inputs, const torch::Tensor& x, double t,
                                                    double dt) const {
    const std::int64_t b = dim(inputs.batch);
    const std::int64_t d = dim(inputs.feat_dim);
    const std::int64_t p = dim(inputs.patch_size);
    // The state must be exactly [B, D, P] from the inputs; this is checked before any tensor work.
    if (x.dim() != 3 || x.size(0) != b || x.size(1) != d || x.size(2) != p)
        return std::unexpected(VoxCpmError::other(
            fmt::format("guided velocity: the solver state must be [{}, {}, {}], got [{}]", b, d, p,
                        fmt::join(x.sizes(), ", "))));
    c10::InferenceMode inference;
    // Stacking x twice pairs rows 0..B-1 with the conditioning rows of mu_in and rows B..2B-1 with
    // its zero rows.
    const torch::Tensor x_in = torch::cat({x, x}, 0);
    const torch::Tensor t_in = time_vector(t, 2 * b, x.device());

    std::optional<LocDitPrefix> own_prefix;
    // Without a prefix, one is prepared from dt for 2B rows; own_prefix keeps it alive while
    // `prefix` refers to it.
    if (!inputs.prefix) {
        auto prepared = estimator->prepare_prefix(inputs.mu_in, inputs.cond_in, time_vector(dt, 2 * b, x.device()));
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        own_prefix = std::move(*prepared);
    }
    const LocDitPrefix& prefix = inputs.prefix ? *inputs.prefix : *own_prefix;

    auto velocity = estimator->forward(x_in, t_in, prefix);
    if (!velocity) return std::unexpected(std::move(velocity.error()));
    // The first B rows are the conditional velocities and the next B the unconditional ones. The
    // scale is inputs.cfg, not cfg_rate.
    return cfg_zero_star(velocity->narrow(0, 0, b), velocity->narrow(0, b, b), inputs.cfg);
}

}  // namespace tessalin
