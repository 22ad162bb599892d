/*
 * Builds the patch encoder from three parts: a learned summary token, a linear projection from
 * frame features to the stack's hidden width, and the MiniCPM stack passed in. forward checks the
 * input shape and projects the frames. It puts the token in front of each patch's frames, flattens
 * batch and patches into separate sequences, runs the stack without a causal mask, and keeps the
 * output at the token.
 */
#include "voxcpm2/model/loc_enc.hpp"

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

namespace tessalin {

VoxCpmLocEnc::VoxCpmLocEnc(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> encoder_stack,
                           const ComputeDevice& device)
    : TreeModule("VoxCpmLocEnc"), hidden_dim(encoder_stack->config.hidden_size) {
    special_token = add_initialized_parameter("special_token", {1, 1, 1, dim(hidden_dim)}, device,
                                              ParameterInitializer::normal(0.0, 1.0));
    in_proj = register_module("in_proj", std::make_shared<Linear>(feat_dim, hidden_dim, true, device));
    encoder = register_module("encoder", std::move(encoder_stack));
}

Result<torch::Tensor> VoxCpmLocEnc::forward(torch::Tensor x) const {
    if (x.dim() != 4 || x.size(3) != dim(in_proj->in_features))
        return std::unexpected(VoxCpmError::other(fmt::format(
            "patch encoder input must be [batch, patches, frames, {}], got [{}]", in_proj->in_features,
            fmt::join(x.sizes(), ", "))));
    // Inference mode keeps autograd from recording anything for the rest of the call.
    c10::InferenceMode inference;
    const std::int64_t b = x.size(0);
    const std::int64_t t = x.size(1);
    const std::int64_t p = x.size(2);
    const std::int64_t e = dim(hidden_dim);
    const torch::Tensor frames = in_proj->forward(x);  // [B, T, P, E]
    const torch::Tensor summary = special_token.expand({b, t, 1, e});
    // Example: B = 2, T = 3, P = 4 gives 6 sequences of 5 tokens each, with the summary token at
    // index 0.
    const torch::Tensor tokens = torch::cat({summary, frames}, 2).reshape({b * t, p + 1, e});
    auto encoded = encoder->forward(tokens, /*causal=*/false);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // Position 0 of each sequence is the summary token. Its output is reshaped back to one vector
    // per (batch, patch).
    return encoded->hidden.narrow(1, 0, 1).squeeze(1).reshape({b, t, e});
}

}  // namespace tessalin
