#pragma once

// Building blocks of the audio VAE: Snake activations, causal convolutions, residual units,
// the noise block and the sample-rate conditioning tables. Inputs are in the element type and
// on the device of the module's parameters; every forward runs under inference mode.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The causal padding (or trim) of a stride-r convolution with kernel 2r:
// 2*ceil(r/2) - (r mod 2), which equals r.
std::uint64_t causal_stride_padding(std::uint64_t rate);

// A per-channel scale and shift, [C] each, applied to an activation's input; an undefined
// scale is one and an undefined bias zero.
struct ChannelAffine {
    torch::Tensor scale;
    torch::Tensor bias;
};

class Snake1d : public TreeModule {
public:
    Snake1d(std::uint64_t channels, const ComputeDevice& device);

    // x [B, C, T] -> x + sin(alpha x)^2 / (alpha + 1e-9), alpha broadcast over batch and time.
    torch::Tensor forward(const torch::Tensor& x) const;

    // The activation of v = x * scale + bias, with left_pad zero frames in front (the padding a
    // causal convolution after it needs): [B, C, left_pad + T]. On the CPU in f32 and bfloat16
    // one fused pass (snake_kernel.hpp) with the arithmetic in f32; elsewhere plain_forward.
    torch::Tensor forward(const torch::Tensor& x, const ChannelAffine& affine, std::uint64_t left_pad) const;

    // The same from libtorch operations in the activation's element type.
    torch::Tensor plain_forward(const torch::Tensor& x, const ChannelAffine& affine, std::uint64_t left_pad) const;

    // 1 / (alpha + 1e-9) in alpha's element type. It is formed in f32: in half precision 1e-9
    // rounds away (a zero alpha would give infinity, and sin(0)^2 times infinity is NaN), and
    // the result is clamped to the type's finite range, where a tiny alpha's reciprocal would
    // again overflow. Where the reciprocal is clamped, sin(alpha x)^2 is far below the type's
    // resolution, so the activation still gives the f32 result, x.
    torch::Tensor inverse_alpha() const;

    torch::Tensor alpha;  // [1, channels, 1], ones
};

class CausalConv1d : public TreeModule {
public:
    CausalConv1d(const Conv1dShape& shape, std::uint64_t left_pad, const ComputeDevice& device);

    // x [B, C_in, T]: left_pad zero frames in front, then the convolution without padding.
    // Output frame t depends on input frames up to t*stride + (kernel-1)*dilation - left_pad.
    torch::Tensor forward(const torch::Tensor& x) const;

    // x [B, C_in, left_pad + T] that already starts with the left_pad zero frames.
    torch::Tensor forward_padded(const torch::Tensor& x) const;

    std::shared_ptr<Conv1d> conv;
    std::uint64_t left_pad;  // zero time steps put before the input
};

class CausalTransposeConv1d : public TreeModule {
public:
    CausalTransposeConv1d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                          std::uint64_t stride, std::uint64_t trim, const ComputeDevice& device);

    // x [B, C_in, L] -> the transposed convolution's output without its last `trim` frames:
    // [B, C_out, L*stride] for kernel 2*stride and trim stride. On the CPU it runs in the
    // polyphase form (see polyphase.hpp) whenever the trim is the causal one.
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<ConvTranspose1d> conv;
    std::uint64_t trim;  // time steps removed from the end of the output

private:
    // The polyphase weight and bias, derived from `conv` on first use and derived again when
    // its weight or bias has been written since (their version counters change).
    struct PolyphaseCache {
        const void* weight_data = nullptr;
        std::int64_t weight_version = 0;
        const void* bias_data = nullptr;
        std::int64_t bias_version = 0;
        torch::Tensor weight;
        torch::Tensor bias;
    };

    bool has_causal_trim() const;
    torch::Tensor polyphase_forward(const torch::Tensor& x) const;

    mutable std::mutex cache_mutex_;
    mutable PolyphaseCache cache_;
};

class CausalResidualUnit : public TreeModule {
public:
    // CausalResidualUnit::new: channels C, dilation d, groups g.
    CausalResidualUnit(std::uint64_t channels, std::uint64_t dilation, std::uint64_t groups,
                       const ComputeDevice& device);

    // x + conv2(snake2(conv1(snake1(x)))); keeps the shape [B, C, T].
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<Snake1d> snake1;
    std::shared_ptr<CausalConv1d> conv1;  // C -> C, kernel 7, dilation d, groups g, left_pad 6d
    std::shared_ptr<Snake1d> snake2;
    std::shared_ptr<CausalConv1d> conv2;  // C -> C, kernel 1
};

class NoiseBlock : public TreeModule {
public:
    NoiseBlock(std::uint64_t channels, const ComputeDevice& device);

    // x + n * linear(x), n a fresh standard Gaussian [1, 1, T] shared by every channel.
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<CausalConv1d> linear;  // C -> C, kernel 1, no bias
};

// The conditioning row of an output sample rate: the index of the first boundary greater than
// `rate`, or the number of boundaries when none is (a rate equal to a boundary falls into the
// bin above it; no boundaries give 0).
std::int64_t sample_rate_bin(std::span<const std::int32_t> boundaries, std::int32_t rate);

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

    // x [B, width, T] scaled and shifted by the rows of `bin` (a one-element integer tensor),
    // broadcast over time: x * scale + bias.
    torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& bin) const;

    // The scale and bias rows of `bin`, [width] each, for an activation to apply itself.
    ChannelAffine rows(const torch::Tensor& bin) const;

    std::shared_ptr<Embedding> scale_embed;  // [rows, width]
    std::shared_ptr<Embedding> bias_embed;   // [rows, width]
    std::string cond_type;
};

}  // namespace tessalin
