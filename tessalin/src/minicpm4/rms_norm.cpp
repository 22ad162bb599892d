/*
 * RMS normalisation with a learned per-channel gain. A fused kernel is used when enabled and the
 * input fits; otherwise the computation runs in f32 and is cast back once.
 */
#include "minicpm4/rms_norm.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_norm.hpp"
#include "kernels/fused_switch.hpp"

namespace tessalin {

MiniCpmRmsNorm::MiniCpmRmsNorm(std::uint64_t hidden_size, double eps_, const ComputeDevice& device)
    : TreeModule("MiniCpmRmsNorm"), eps(eps_) {
    // The gain starts at ones, so a norm without loaded weights only divides by the RMS.
    weight = add_initialized_parameter("weight", {dim(hidden_size)}, device, ParameterInitializer::ones());
}

torch::Tensor MiniCpmRmsNorm::forward(torch::Tensor x) const {
    c10::InferenceMode inference;
    if (fused_elementwise_enabled() && fused_rms_norm_handles(x, weight))
        return fused_rms_norm(x, weight, static_cast<float>(eps));
    const auto type = x.scalar_type();
    const torch::Tensor xf = x.to(torch::kFloat32);
    const torch::Tensor mean_square = (xf * xf).mean(-1, /*keepdim=*/true);
    // The square root first, then the reciprocal; eps is added as an f32 value.
    const torch::Tensor inverse = (mean_square + static_cast<float>(eps)).sqrt().reciprocal();
    // The gain shape is [1, ..., 1, H] with x's rank, so it broadcasts over the leading
    // dimensions; x [2, 7, H] gives [1, 1, H].
    std::vector<std::int64_t> weight_shape(static_cast<std::size_t>(x.dim()), 1);
    weight_shape.back() = weight.size(0);
    const torch::Tensor gain = weight.to(torch::kFloat32).reshape(weight_shape);
    return (xf * inverse * gain).to(type);
}

}  // namespace tessalin
