#pragma once

// The CPU's LocDiT estimator over tokens assembled in one buffer kept for the whole generation:
// the mu and condition tokens written once per patch, the time token (computed once per solver
// point) and the patch tokens once per pass, the patch and condition projections run once for
// both guidance halves. The state it is given is frame-major, [B, P, D].

#include <cstdint>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"

namespace tessalin {

class VoxCpm2Model;

class AssembledEstimator {
public:
    explicit AssembledEstimator(const VoxCpm2Model& model) : model_(model) {}

    // Writes the tokens of one patch: mu [B, C] (the unconditional half stays zero) and the
    // condition tokens of the previous patch [B, P, D].
    Result<void> begin_patch(const torch::Tensor& mu, const torch::Tensor& prefix_cond);

    // The estimator's velocity [2B, P, D] (conditional rows first) of the frame-major state
    // x [B, P, D] at t (with the step size dt embedded in mean mode).
    Result<torch::Tensor> velocity(const torch::Tensor& x, double t, double dt);

private:
    const torch::Tensor& time_token(double t, double dt);

    const VoxCpm2Model& model_;
    torch::Tensor tokens_;  // [2B, n_mu + 1 + 2P, H]; unconditional mu tokens stay zero
    std::int64_t n_mu_ = 0;
    std::int64_t frames_ = 0;
    std::vector<std::pair<std::pair<double, double>, torch::Tensor>> time_tokens_;
};

}  // namespace tessalin
