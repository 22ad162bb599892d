#pragma once

// The feed-forward block of a MiniCPM4 decoder layer: fused gate/up projection, SiLU gate,
// down projection.

#include <cstdint>
#include <memory>

#include <torch/nn/module.h>

#include "config/config.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

class MiniCpmMlp : public TreeModule {
public:
    MiniCpmMlp(const MiniCpm4Config& config, const ComputeDevice& device);

    // down_proj(silu(gate) * up) over the last dimension of x ([B, S, hidden] or [N, hidden]).
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<Linear> gate_up_proj;  // hidden_size -> 2*intermediate_size, no bias; gate part first
    std::shared_ptr<Linear> down_proj;     // intermediate_size -> hidden_size, no bias
    std::uint64_t intermediate_size;
};

}  // namespace tessalin
