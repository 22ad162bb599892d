#pragma once

// The LocDiT estimator of the flow-matching decoder: input/condition/output projections, the
// sinusoidal time embedding with its two MLPs, and a MiniCPM4 stack.

#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/minicpm_model.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// Sinusoidal embedding of a scalar time; no parameters.
class SinusoidalPosEmb : public TreeModule {
public:
    explicit SinusoidalPosEmb(std::uint64_t dim_) : TreeModule("SinusoidalPosEmb"), dim(dim_) {}

    std::uint64_t dim;  // embedding width, even
};

// Two linear layers width -> width, with bias.
class TimestepEmbedding : public TreeModule {
public:
    TimestepEmbedding(std::uint64_t width, const ComputeDevice& device);

    std::shared_ptr<Linear> linear_1;
    std::shared_ptr<Linear> linear_2;
};

class VoxCpmLocDiTV2 : public TreeModule {
public:
    // `feat_dim` is F; `decoder_config` is the DiT stack's configuration, whose hidden_size
    // is D. Refuses an odd D with "SinusoidalPosEmb requires even dim".
    static Result<std::shared_ptr<VoxCpmLocDiTV2>> create(std::uint64_t feat_dim, MiniCpm4Config decoder_config,
                                                          const ComputeDevice& device);

    // Use `create`.
    VoxCpmLocDiTV2(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> decoder_stack, const ComputeDevice& device);

    std::shared_ptr<Linear> in_proj;    // F -> D
    std::shared_ptr<Linear> cond_proj;  // F -> D
    std::shared_ptr<Linear> out_proj;   // D -> F
    std::shared_ptr<SinusoidalPosEmb> time_embeddings;
    std::shared_ptr<TimestepEmbedding> time_mlp;
    std::shared_ptr<TimestepEmbedding> delta_time_mlp;
    std::shared_ptr<MiniCpmModel> decoder;
};

}  // namespace tessalin
