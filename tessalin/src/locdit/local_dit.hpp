#pragma once

// The LocDiT estimator of the flow-matching decoder: input/condition/output projections, the
// sinusoidal time embedding with its two MLPs, and a MiniCPM4 stack. For one patch it predicts
// the velocity of the noisy patch x at flow time t, given the conditioning vector mu, the
// previous patch and the solver step size dt.

#include <cstdint>
#include <memory>

#include <torch/types.h>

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

    // t [N] -> [N, 2 * (width / 2)] in f32, whatever t's float type: with half = width / 2 and
    // freq_i = exp(-ln(10000) * i / (half - 1)), column i holds sin(1000 t freq_i) and column
    // half + i cos(1000 t freq_i). A width of 2 or 3 has the one frequency 1.
    static torch::Tensor forward(std::uint64_t width, const torch::Tensor& t);

    // The same embedding of one time t as a [1, 2 * (width / 2)] f32 tensor built on the host.
    static torch::Tensor host_row(std::uint64_t width, double t);

    std::uint64_t dim;  // the estimator's embedding width, even
};

// Two linear layers width -> width, with bias, and a SiLU between them.
class TimestepEmbedding : public TreeModule {
public:
    TimestepEmbedding(std::uint64_t width, const ComputeDevice& device);

    // x [N, width] in any float type (the f32 sinusoid) -> [N, width] in the layers' type; x is
    // cast to that type on entry.
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<Linear> linear_1;
    std::shared_ptr<Linear> linear_2;
};

// The part of the estimator's input that stays the same for every solver evaluation of one
// patch. Its rows must match the rows of every forward call that uses it.
struct LocDitPrefix {
    torch::Tensor mu_tokens;    // [N, n_mu, H]: mu cut into n_mu consecutive tokens
    torch::Tensor cond_tokens;  // [N, cond_len, H]: cond_proj of the previous patch, one token per frame
    torch::Tensor dt_emb;       // [N, H]: delta_time_mlp of the sinusoid of dt
    std::uint64_t cond_len = 0;
    std::uint64_t n_mu = 0;
};

class VoxCpmLocDiTV2 : public TreeModule {
public:
    // `feat_dim` is D; `decoder_config` is the DiT stack's configuration, whose hidden_size
    // is H. Refuses an odd H with "SinusoidalPosEmb requires even dim".
    static Result<std::shared_ptr<VoxCpmLocDiTV2>> create(std::uint64_t feat_dim, MiniCpm4Config decoder_config,
                                                          const ComputeDevice& device);

    // Use `create`.
    VoxCpmLocDiTV2(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> decoder_stack, const ComputeDevice& device);

    // mu [N, C] (C a whole multiple of H), cond [N, D, P] (the previous patch, feature-major),
    // dt [N] (best in f32: it is embedded in f32). Fails for a mu whose width is not a multiple of H.
    Result<LocDitPrefix> prepare_prefix(torch::Tensor mu, torch::Tensor cond, torch::Tensor dt) const;

    // x [N, D, P] (the noisy patch, feature-major) at times t [N] (best in f32) -> the velocity
    // [N, D, P]. The decoder runs without a causal mask over the tokens
    // [mu tokens, time token, cond tokens, x tokens] of each row; the velocity is read off the
    // last P positions.
    Result<torch::Tensor> forward(torch::Tensor x, torch::Tensor t, const LocDitPrefix& prefix) const;

    // The time token of one evaluation, the same for every row: time_mlp of the sinusoid of t plus
    // delta_time_mlp of the sinusoid of dt, [1, H] in the model's type.
    torch::Tensor time_token(double t, double dt) const;

    std::shared_ptr<Linear> in_proj;    // D -> H
    std::shared_ptr<Linear> cond_proj;  // D -> H
    std::shared_ptr<Linear> out_proj;   // H -> D
    std::shared_ptr<SinusoidalPosEmb> time_embeddings;  // width H
    std::shared_ptr<TimestepEmbedding> time_mlp;
    std::shared_ptr<TimestepEmbedding> delta_time_mlp;
    std::shared_ptr<MiniCpmModel> decoder;
};

}  // namespace tessalin
