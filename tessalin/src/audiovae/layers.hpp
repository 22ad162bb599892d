#pragma once

// Building blocks of the audio VAE: Snake activations, causal convolutions, residual units,
// the noise block and the sample-rate conditioning tables.

#include <cstdint>
#include <memory>
#include <string>

#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The causal padding (or trim) of a stride-r convolution with kernel 2r:
// 2*ceil(r/2) - (r mod 2), which equals r.
std::uint64_t causal_stride_padding(std::uint64_t rate);

class Snake1d : public TreeModule {
public:
    Snake1d(std::uint64_t channels, const ComputeDevice& device);

    torch::Tensor alpha;  // [1, channels, 1], ones
};

class CausalConv1d : public TreeModule {
public:
    CausalConv1d(const Conv1dShape& shape, std::uint64_t left_pad, const ComputeDevice& device);

    std::shared_ptr<Conv1d> conv;
    std::uint64_t left_pad;  // zero time steps put before the input
};

class CausalTransposeConv1d : public TreeModule {
public:
    CausalTransposeConv1d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                          std::uint64_t stride, std::uint64_t trim, const ComputeDevice& device);

    std::shared_ptr<ConvTranspose1d> conv;
    std::uint64_t trim;  // time steps removed from the end of the output
};

class CausalResidualUnit : public TreeModule {
public:
    // CausalResidualUnit::new: channels C, dilation d, groups g.
    CausalResidualUnit(std::uint64_t channels, std::uint64_t dilation, std::uint64_t groups,
                       const ComputeDevice& device);

    std::shared_ptr<Snake1d> snake1;
    std::shared_ptr<CausalConv1d> conv1;  // C -> C, kernel 7, dilation d, groups g, left_pad 6d
    std::shared_ptr<Snake1d> snake2;
    std::shared_ptr<CausalConv1d> conv2;  // C -> C, kernel 1
};

class NoiseBlock : public TreeModule {
public:
    NoiseBlock(std::uint64_t channels, const ComputeDevice& device);

    std::shared_ptr<CausalConv1d> linear;  // C -> C, kernel 1, no bias
};

class SampleRateConditionLayer : public TreeModule {
public:
    // SampleRateConditionLayer::new: refuses a cond_type other than "scale_bias" and
    // "scale_bias_init" with "Only scale_bias cond_type is supported, got: {}".
    static Result<std::shared_ptr<SampleRateConditionLayer>> create(std::uint64_t rows, std::uint64_t width,
                                                                    const std::string& cond_type,
                                                                    const ComputeDevice& device);
    static Result<void> check_cond_type(const std::string& cond_type);

    // Use `create`.
    SampleRateConditionLayer(std::uint64_t rows, std::uint64_t width, std::string cond_type,
                             const ComputeDevice& device);

    std::shared_ptr<Embedding> scale_embed;  // [rows, width]
    std::shared_ptr<Embedding> bias_embed;   // [rows, width]
    std::string cond_type;
};

}  // namespace tessalin
