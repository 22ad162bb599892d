#pragma once

// The RMS normalisation of the MiniCPM4 stacks.

#include <cstdint>

#include <torch/nn/module.h>

#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

class MiniCpmRmsNorm : public TreeModule {
public:
    MiniCpmRmsNorm(std::uint64_t hidden_size, double eps, const ComputeDevice& device);

    // x [B, S, H] or [N, H] in any float type: x / sqrt(mean(x^2) + eps) * weight over the last
    // dimension, computed in f32 and cast back to x's type once.
    torch::Tensor forward(torch::Tensor x) const;

    torch::Tensor weight;  // [hidden_size], ones
    double eps;
};

}  // namespace tessalin
