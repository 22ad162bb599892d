#pragma once

// The patch feature encoder: turns each patch of latent frames into one vector with a small
// non-causal MiniCPM4 stack, read off at a learned summary token put before the frames.

#include <cstdint>
#include <memory>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/minicpm_model.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

class VoxCpmLocEnc : public TreeModule {
public:
    VoxCpmLocEnc(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> encoder_stack, const ComputeDevice& device);

    // x [B, T, P, D] (B sequences of T patches of P frames) -> [B, T, E]: each patch becomes
    // its own sequence [special token, in_proj of its frames], run without a causal mask; row
    // (b, t) is the stack's output at the special token of patch (b, t).
    Result<torch::Tensor> forward(torch::Tensor x) const;

    torch::Tensor special_token;        // [1, 1, 1, E], drawn from normal(0, 1) at construction
    std::shared_ptr<Linear> in_proj;    // D -> E
    std::shared_ptr<MiniCpmModel> encoder;
    std::uint64_t hidden_dim;  // E
};

}  // namespace tessalin
