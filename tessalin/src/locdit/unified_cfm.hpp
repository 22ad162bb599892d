#pragma once

// The flow-matching decoder: the LocDiT estimator, the solver settings it is run with, and
// one guided velocity evaluation (classifier-free guidance with the CFG-Zero* scale).

#include <cstdint>
#include <memory>
#include <optional>

#include <torch/types.h>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "locdit/local_dit.hpp"
#include "minicpm4/tree_module.hpp"

namespace tessalin {

// What the solver sets up once per patch and hands to every velocity evaluation of it.
struct VelocityInputs {
    std::uint64_t batch = 0;       // B
    std::uint64_t feat_dim = 0;    // D
    std::uint64_t patch_size = 0;  // P
    // The estimator input that stays the same for the patch, for 2B rows; none to have every
    // evaluation prepare its own from mu_in, cond_in and its step size.
    std::optional<LocDitPrefix> prefix;
    torch::Tensor mu_in;    // [2B, C]: rows 0..B-1 the conditioning of each sequence, rows B..2B-1 zeros
    torch::Tensor cond_in;  // [2B, D, P]: the previous patch of each sequence, twice
    double cfg = 1.0;       // the guidance scale
};

// CFG-Zero* guidance of conditional and unconditional velocities [B, D, P]: per sequence
// st = <v_c, v_u> / (|v_u|^2 + 1e-8), then v_u * (st * (1 - cfg)) + v_c * cfg. Computed in f32
// (the 1e-8 vanishes in IEEE half, where a zero v_u would give 0/0) and returned in v_c's type.
torch::Tensor cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg);

class UnifiedCfm : public TreeModule {
public:
    UnifiedCfm(std::shared_ptr<VoxCpmLocDiTV2> estimator, std::uint64_t feat_dim, const VoxCpmDitConfig& dit_config);

    // The guided velocity of the solver state x [B, D, P] at flow time t with step size dt:
    // one estimator pass over the doubled batch (conditional rows first), then per sequence
    // st = <v_c, v_u> / (|v_u|^2 + 1e-8) and v_u * st * (1 - cfg) + v_c * cfg, the guidance
    // arithmetic in f32. Returns [B, D, P] in the model's type. dt matters only without a prefix.
    Result<torch::Tensor> estimate_velocity(const VelocityInputs& inputs, const torch::Tensor& x, double t,
                                            double dt) const;

    std::shared_ptr<VoxCpmLocDiTV2> estimator;
    std::uint64_t in_channels;  // D
    std::uint64_t feat_dim;     // D: the feature size of the solver state
    double sigma_min;
    double cfg_rate;      // inference_cfg_rate
    bool dit_mean_mode;   // from dit_config: every evaluation embeds its own step size
};

}  // namespace tessalin
