/*
 * Feed-forward block: one projection yields the gate and up halves side by side, and the down
 * projection takes silu(gate) * up. forward takes the most fused route the kernels accept and
 * falls back a step at a time to plain tensor operations.
 */
#include "minicpm4/mlp.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_switch.hpp"
#include "minicpm4/primitives.hpp"

namespace tessalin {

MiniCpmMlp::MiniCpmMlp(const MiniCpm4Config& config, const ComputeDevice& device)
    : TreeModule("MiniCpmMlp"), intermediate_size(config.intermediate_size) {
    gate_up_proj = register_module(
        "gate_up_proj", std::make_shared<Linear>(config.hidden_size, 2 * config.intermediate_size, false, device));
    down_proj = register_module(
        "down_proj", std::make_shared<Linear>(config.intermediate_size, config.hidden_size, false, device));
}

torch::Tensor MiniCpmMlp::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // The split point: gate is columns [0, width) and up is columns [width, 2*width) of gate_up.
    const std::int64_t width = dim(intermediate_size);
    const torch::Tensor gate_up = gate_up_proj->forward(x);
    // First the panel kernel gating while it reads, then a fused silu-multiply followed by a plain
    // product. Both routes need the fused kernels to accept gate_up.
    if (fused_elementwise_enabled() && fused_elementwise_handles(gate_up)) {
        if (auto y = down_proj->forward_gated(gate_up)) return std::move(*y);
        return down_proj->forward(fused_silu_mul(gate_up, width));
    }
    const torch::Tensor gate = gate_up.narrow(-1, 0, width);
    const torch::Tensor up = gate_up.narrow(-1, width, width);
    return down_proj->forward(tessalin::silu(gate) * up);
}

}  // namespace tessalin
