/*
 * Runs the LocDiT estimator over a single token buffer. For each patch, begin_patch must come
 * before velocity: it sizes the buffer and writes mu into the conditional rows and the projected
 * condition into both halves. velocity fills the time slot and the projected state, runs the
 * decoder without a causal mask, and passes only the state positions through out_proj. Time tokens
 * are cached by (t, dt) across patches, so the same solver points reuse them.
 */
#include "voxcpm2/model/assembled_estimator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

// Uses a linear search over the cached keys. Outside mean mode dt is keyed as 0, so each t gets
// one token. velocity copies from the returned reference at once, before any later insertion.
const torch::Tensor& AssembledEstimator::time_token(double t, double dt) {
    const std::pair<double, double> key{t, model_.feat_decoder->dit_mean_mode ? dt : 0.0};
    for (const auto& [at, token] : time_tokens_)
        if (at == key) return token;
    time_tokens_.emplace_back(key, model_.feat_decoder->estimator->time_token(key.first, key.second));
    return time_tokens_.back().second;
}

Result<void> AssembledEstimator::begin_patch(const torch::Tensor& mu, const torch::Tensor& prefix_cond) {
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    const std::int64_t width = dim(dit.cond_proj->out_features);
    // The width is the hidden size H, and mu's columns must hold whole H-wide tokens. For example,
    // with H = 1024, mu [2, 2048] gives n_mu = 2.
    if (mu.dim() != 2 || mu.size(1) % width != 0)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "LocDiT conditioning must be [rows, a multiple of {}], got [{}]", width, fmt::join(mu.sizes(), ", "))));
    const std::int64_t batch = mu.size(0);
    const std::int64_t frames = prefix_cond.size(1);
    const std::int64_t n_mu = mu.size(1) / width;
    // Layout example with batch 1, n_mu 2 and P 4: the shape is [2, 11, H], with mu at positions
    // 0–1, time at 2, condition at 3–6 and state at 7–10. The buffer is reallocated only when the
    // shape or dtype changes. Only rows 0..batch-1 of the mu positions are ever written, so the
    // unconditional mu stays zero.
    const std::vector<std::int64_t> shape{2 * batch, n_mu + 1 + 2 * frames, width};
    if (!tokens_.defined() || tokens_.sizes().vec() != shape || tokens_.scalar_type() != mu.scalar_type())
        tokens_ = torch::zeros(shape, mu.options());
    n_mu_ = n_mu;
    frames_ = frames;
    tokens_.narrow(0, 0, batch).narrow(1, 0, n_mu).copy_(mu.reshape({batch, n_mu, width}));
    const torch::Tensor cond_tokens = dit.cond_proj->forward(prefix_cond);  // [B, P, H]
    tokens_.narrow(1, n_mu + 1, frames).narrow(0, 0, batch).copy_(cond_tokens);
    tokens_.narrow(1, n_mu + 1, frames).narrow(0, batch, batch).copy_(cond_tokens);
    return {};
}

Result<torch::Tensor> AssembledEstimator::velocity(const torch::Tensor& x, double t, double dt) {
    const VoxCpmLocDiTV2& dit = *model_.feat_decoder->estimator;
    const std::int64_t batch = x.size(0);
    const std::int64_t rows = tokens_.size(0);
    // The single time token is broadcast to all 2B rows.
    tokens_.select(1, n_mu_).copy_(time_token(t, dt).expand({rows, tokens_.size(2)}));
    const torch::Tensor x_tokens = dit.in_proj->forward(x);  // [B, P, H], the same for both halves
    const std::int64_t x_start = n_mu_ + 1 + frames_;
    tokens_.narrow(1, x_start, frames_).narrow(0, 0, batch).copy_(x_tokens);
    tokens_.narrow(1, x_start, frames_).narrow(0, batch, batch).copy_(x_tokens);
    auto decoded = dit.decoder->forward(tokens_, /*causal=*/false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Only the P state positions are projected back to feature width, giving [2B, P, D].
    return dit.out_proj->forward(decoded->hidden.narrow(1, x_start, frames_));
}

}  // namespace tessalin
