/*
 * Builds and runs the LocDiT velocity estimator. create checks the projection sizes and an even
 * width and builds the decoder stack before constructing the module. prepare_prefix projects the
 * parts that stay fixed for a patch (mu tokens, condition tokens, the dt embedding) once. forward
 * appends the time token and the projected noisy patch, runs the decoder without a causal mask and
 * projects the last frames back to features. The sinusoid exists both as a tensor expression and
 * as a host loop that forms the same f32 angle, and time_token uses the host form.
 */
#include "locdit/local_dit.hpp"

#include <cmath>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

#include "error/guard.hpp"
#include "minicpm4/primitives.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

// Both layers map width to width with a bias and are placed on `device`.
TimestepEmbedding::TimestepEmbedding(std::uint64_t width, const ComputeDevice& device)
    : TreeModule("TimestepEmbedding") {
    linear_1 = register_module("linear_1", std::make_shared<Linear>(width, width, true, device));
    linear_2 = register_module("linear_2", std::make_shared<Linear>(width, width, true, device));
}

// The frequencies are computed in double on the host, rounded to f32, then uploaded to t's device.
// Example: width 4 gives half 2, step -ln(10000), so the frequencies are 1 and 1e-4.
torch::Tensor SinusoidalPosEmb::forward(std::uint64_t width, const torch::Tensor& t) {
    c10::InferenceMode inference;
    const std::uint64_t half = width / 2;
    std::vector<float> frequencies(half);
    // half == 1 is handled on its own because the step divides by half - 1; half == 0 leaves an
    // empty table and a result with no columns.
    if (half == 1) {
        frequencies[0] = 1.0f;
    } else if (half > 1) {
        const double step = -std::log(10000.0) / static_cast<double>(half - 1);
        for (std::uint64_t i = 0; i < half; ++i)
            frequencies[i] = static_cast<float>(std::exp(static_cast<double>(i) * step));
    }
    const torch::Tensor table =
        torch::tensor(frequencies, torch::kFloat32).to(t.device()).reshape({1, static_cast<std::int64_t>(half)});
    // t as an [N, 1] column times the [1, half] table broadcasts to [N, half] angles.
    const torch::Tensor angles = (t.to(torch::kFloat32).reshape({-1, 1}) * 1000.0) * table;
    return torch::cat({angles.sin(), angles.cos()}, 1);
}

torch::Tensor SinusoidalPosEmb::host_row(std::uint64_t width, double t) {
    c10::InferenceMode inference;
    const std::uint64_t half = width / 2;
    torch::Tensor row = torch::empty({1, static_cast<std::int64_t>(2 * half)}, torch::kFloat32);
    float* out = row.data_ptr<float>();
    // The angle as the tensor expression forms it: t in f32, times 1000, times the f32 frequency.
    const float scaled = static_cast<float>(t) * 1000.0f;
    // With half at most 1 the step is never used: one frequency is fixed at 1, and zero
    // frequencies run no loop.
    const double step = half > 1 ? -std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
    for (std::uint64_t i = 0; i < half; ++i) {
        const auto frequency = half == 1 ? 1.0f : static_cast<float>(std::exp(static_cast<double>(i) * step));
        const float angle = scaled * frequency;
        out[i] = std::sin(angle);
        // The cosines start at column half, matching the order of the tensor form's cat.
        out[half + i] = std::cos(angle);
    }
    return row;
}

torch::Tensor TimestepEmbedding::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // The input is cast to linear_1's weight type, so an f32 sinusoid can feed bfloat16 or f16
    // layers.
    return linear_2->forward(tessalin::silu(linear_1->forward(x.to(linear_1->weight.scalar_type()))));
}

// The size checks run before any allocation and return their own error. The odd-width check comes
// next, so an oversized odd width reports the size error.
Result<std::shared_ptr<VoxCpmLocDiTV2>> VoxCpmLocDiTV2::create(std::uint64_t feat_dim, MiniCpm4Config decoder_config,
                                                               const ComputeDevice& device) {
    const std::uint64_t width = decoder_config.hidden_size;
    for (const TensorSizeCheck& check : std::initializer_list<TensorSizeCheck>{
             TensorSizeCheck{{width, feat_dim}, "feat_decoder.estimator.in_proj"},
             TensorSizeCheck{{width, width}, "feat_decoder.estimator.time_mlp"},
         }) {
        if (auto fits = check_tensor_size(check.dims, check.what); !fits) return std::unexpected(fits.error());
    }
    if (width % 2 != 0) return std::unexpected(VoxCpmError::invalid_config("SinusoidalPosEmb requires even dim"));
    // The configuration is moved into the decoder build; a failure there is returned unchanged.
    auto decoder_stack = MiniCpmModel::create(std::move(decoder_config), device, "dit_config");
    if (!decoder_stack) return std::unexpected(decoder_stack.error());
    // The module's construction runs inside guard_library_call under the label "building the
    // LocDiT estimator".
    return guard_library_call("building the LocDiT estimator", [&]() -> Result<std::shared_ptr<VoxCpmLocDiTV2>> {
        return std::make_shared<VoxCpmLocDiTV2>(feat_dim, std::move(*decoder_stack), device);
    });
}

VoxCpmLocDiTV2::VoxCpmLocDiTV2(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> decoder_stack,
                               const ComputeDevice& device)
    : TreeModule("VoxCpmLocDiTV2") {
    // H is read from the built decoder stack's configuration, not passed in separately.
    const std::uint64_t width = decoder_stack->config.hidden_size;
    in_proj = register_module("in_proj", std::make_shared<Linear>(feat_dim, width, true, device));
    cond_proj = register_module("cond_proj", std::make_shared<Linear>(feat_dim, width, true, device));
    out_proj = register_module("out_proj", std::make_shared<Linear>(width, feat_dim, true, device));
    time_embeddings = register_module("time_embeddings", std::make_shared<SinusoidalPosEmb>(width));
    time_mlp = register_module("time_mlp", std::make_shared<TimestepEmbedding>(width, device));
    delta_time_mlp = register_module("delta_time_mlp", std::make_shared<TimestepEmbedding>(width, device));
    decoder = register_module("decoder", std::move(decoder_stack));
}

// H comes from cond_proj's output width. The shape of mu is checked before any work. Example: mu
// [2, 3H] gives n_mu 3 and mu_tokens [2, 3, H].
Result<LocDitPrefix> VoxCpmLocDiTV2::prepare_prefix(torch::Tensor mu, torch::Tensor cond, torch::Tensor dt) const {
    const std::int64_t width = dim(cond_proj->out_features);
    if (mu.dim() != 2 || mu.size(1) % width != 0)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "LocDiT conditioning must be [rows, a multiple of {}], got [{}]", width, fmt::join(mu.sizes(), ", "))));
    c10::InferenceMode inference;
    // cond [N, D, P] is transposed to [N, P, D] so that cond_proj maps each frame's D features to
    // one token.
    torch::Tensor cond_tokens = cond_proj->forward(cond.transpose(1, 2));  // [N, P, H]
    const auto cond_len = static_cast<std::uint64_t>(cond_tokens.size(1));
    // dt is embedded at the estimator's own embedding width, then passed through delta_time_mlp.
    torch::Tensor dt_emb = delta_time_mlp->forward(SinusoidalPosEmb::forward(time_embeddings->dim, dt));
    const std::int64_t n_mu = mu.size(1) / width;
    return LocDitPrefix{mu.reshape({mu.size(0), n_mu, width}), std::move(cond_tokens), std::move(dt_emb), cond_len,
                        static_cast<std::uint64_t>(n_mu)};
}

Result<torch::Tensor> VoxCpmLocDiTV2::forward(torch::Tensor x, torch::Tensor t, const LocDitPrefix& prefix) const {
    c10::InferenceMode inference;
    const std::int64_t frames = x.size(2);
    const torch::Tensor x_tokens = in_proj->forward(x.transpose(1, 2));  // [N, P, H]
    // t's embedding plus the prefix's dt embedding gives one [N, H] token, made [N, 1, H] for the
    // cat.
    const torch::Tensor time_token =
        (time_mlp->forward(SinusoidalPosEmb::forward(time_embeddings->dim, t)) + prefix.dt_emb).unsqueeze(1);
    // Tokens per row: n_mu + 1 + cond_len + P, in this order along dimension 1.
    const torch::Tensor tokens = torch::cat({prefix.mu_tokens, time_token, prefix.cond_tokens, x_tokens}, 1);
    auto decoded = decoder->forward(tokens, /*causal=*/false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The start skips the mu tokens, the time token and the cond tokens. Example: n_mu 1 and
    // cond_len 4 give start 6, so positions 6..6+P-1 are read.
    const auto start = static_cast<std::int64_t>(prefix.n_mu + 1 + prefix.cond_len);
    // out_proj maps H back to D, and the transpose returns the feature-major [N, D, P].
    return out_proj->forward(decoded->hidden.narrow(1, start, frames)).transpose(1, 2);
}

torch::Tensor VoxCpmLocDiTV2::time_token(double t, double dt) const {
    c10::InferenceMode inference;
    const std::uint64_t width = time_embeddings->dim;
    // Both host rows are moved to in_proj's weight device before the MLPs run; the result is one
    // [1, H] row that broadcasts over every row.
    return time_mlp->forward(SinusoidalPosEmb::host_row(width, t).to(in_proj->weight.device())) +
           delta_time_mlp->forward(SinusoidalPosEmb::host_row(width, dt).to(in_proj->weight.device()));
}

}  // namespace tessalin
