#include "audiovae/polyphase.hpp"

#include <vector>

#include <torch/types.h>

#include "kernels/bf16_products.hpp"

namespace tessalin {

torch::Tensor polyphase_weight(const torch::Tensor& transposed_weight, std::int64_t stride) {
    const std::int64_t in = transposed_weight.size(0);
    const std::int64_t out = transposed_weight.size(1);
    const std::int64_t taps = transposed_weight.size(2) / stride;
    // [Ci, Co, m, s] -> [Co, s, Ci, m], the taps reversed so that the last one meets frame q.
    const torch::Tensor by_phase = transposed_weight.view({in, out, taps, stride}).permute({1, 3, 0, 2});
    std::vector<torch::Tensor> reversed;
    reversed.reserve(static_cast<std::size_t>(taps));
    for (std::int64_t i = taps - 1; i >= 0; --i) reversed.push_back(by_phase.select(3, i));
    return torch::stack(reversed, 3).reshape({out * stride, in, taps});
}

torch::Tensor polyphase_bias(const torch::Tensor& bias, std::int64_t stride) {
    if (!bias.defined()) return bias;
    return bias.repeat_interleave(stride);
}

torch::Tensor polyphase_conv_transpose1d(const torch::Tensor& x, const torch::Tensor& phase_weight,
                                         const torch::Tensor& phase_bias, std::int64_t stride) {
    const std::int64_t taps = phase_weight.size(2);
    // m - 1 zero frames in front; those the convolution also puts behind are cut off again.
    const std::int64_t length = x.size(2);
    const torch::Tensor phases = kernels::conv1d(x, phase_weight, phase_bias, 1, taps - 1, 1, 1).narrow(2, 0, length);
    const std::int64_t batch = phases.size(0);
    const std::int64_t out = phases.size(1) / stride;
    // [B, Co, s, L] -> [B, Co, L, s]: frame q of phase r lands at q*s + r.
    return phases.reshape({batch, out, stride, length}).transpose(2, 3).reshape({batch, out, length * stride});
}

bool prefers_polyphase(const torch::Tensor& x) {
    return x.device().is_cpu();
}

}  // namespace tessalin
