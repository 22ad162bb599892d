/*
 * Defines the audio VAE's layers: the Snake activation x + sin²(αx)/α with an optional per-channel
 * affine on its input and optional zero frames before its output, convolutions padded only on the
 * left, a transposed convolution trimmed at its end, residual units, a noise block and the
 * sample-rate conditioning layer with its bin lookup. The fused Snake kernel and the polyphase
 * transposed convolution run only where their helpers accept the input; plain libtorch operations
 * cover the rest. Polyphase weights are kept keyed by the parameters' storage and version.
 */
#include "audiovae/layers.hpp"

#include <algorithm>
#include <limits>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "audiovae/parameter_version.hpp"
#include "audiovae/polyphase.hpp"
#include "audiovae/snake_kernel.hpp"
#include "error/guard.hpp"

namespace tessalin {

namespace {

// The largest finite value of a floating element type.
double largest_finite(c10::ScalarType type) {
    // Bounds 1/α, so α at −1e-9, whose shifted reciprocal is infinite, stays finite; any other
    // type falls to float's maximum.
    switch (type) {
        case c10::kHalf: return static_cast<double>(std::numeric_limits<c10::Half>::max());
        case c10::kBFloat16: return static_cast<double>(std::numeric_limits<c10::BFloat16>::max());
        case c10::kDouble: return std::numeric_limits<double>::max();
        default: return std::numeric_limits<float>::max();
    }
}

}  // namespace

// Equals rate for every rate: rate 4 gives half_up 2 and 4 − 0 = 4; rate 5 gives half_up 3 and 6 −
// 1 = 5.
std::uint64_t causal_stride_padding(std::uint64_t rate) {
    const std::uint64_t half_up = rate / 2 + rate % 2;
    return 2 * half_up - rate % 2;
}

Snake1d::Snake1d(std::uint64_t channels, const ComputeDevice& device) : TreeModule("Snake1d") {
    alpha = add_initialized_parameter("alpha", {1, dim(channels), 1}, device, ParameterInitializer::ones());
}

torch::Tensor Snake1d::inverse_alpha() const {
    c10::InferenceMode inference;
    const double bound = largest_finite(alpha.scalar_type());
    // The reciprocal is formed in f32 and clamped to the storage type's largest finite value
    // before the cast back, so a tiny α yields a huge 1/α rather than infinity.
    return alpha.to(torch::kFloat32).add(1e-9).reciprocal().clamp(-bound, bound).to(alpha.scalar_type());
}

torch::Tensor Snake1d::forward(const torch::Tensor& x) const {
    return forward(x, ChannelAffine{}, 0);
}

torch::Tensor Snake1d::forward(const torch::Tensor& x, const ChannelAffine& affine, std::uint64_t left_pad) const {
    c10::InferenceMode inference;
    // Both paths compute the same activation; the fused one needs an input snake_kernel_applies
    // accepts and α on the CPU.
    if (!snake_kernel_applies(x) || !alpha.device().is_cpu()) return plain_forward(x, affine, left_pad);
    // Flattens a [1, C, 1] or [C] term to a contiguous f32 vector of C; an undefined affine term
    // stays undefined.
    const auto per_channel = [](const torch::Tensor& t) {
        return t.defined() ? t.reshape({-1}).to(torch::kFloat32).contiguous() : t;
    };
    const torch::Tensor alpha_f32 = per_channel(alpha);
    // Formed in f32 as inverse_alpha() does, but kept in f32 for the f32 arithmetic.
    const double bound = std::numeric_limits<float>::max();
    const torch::Tensor inverse = alpha_f32.add(1e-9).reciprocal().clamp(-bound, bound);
    return snake_kernel(x, SnakeChannelTerms{alpha_f32, inverse, per_channel(affine.scale), per_channel(affine.bias)},
                        dim(left_pad));
}

torch::Tensor Snake1d::plain_forward(const torch::Tensor& x, const ChannelAffine& affine,
                                     std::uint64_t left_pad) const {
    c10::InferenceMode inference;
    torch::Tensor v = x;
    // The conditioning is x·scale + bias, each viewed [1, C, 1] to broadcast over batch and time;
    // either may be absent.
    if (affine.scale.defined()) v = v * affine.scale.view({1, -1, 1});
    if (affine.bias.defined()) v = v + affine.bias.view({1, -1, 1});
    // One temporary, updated in place: each fresh activation-sized tensor costs page faults.
    torch::Tensor y = alpha * v;
    // Turns αv into sin²(αv)/α in place, then adds v: α = 1, v = π/2 gives 1 + π/2.
    y.sin_().pow_(2.0).mul_(inverse_alpha());
    y.add_(v);
    return left_pad == 0 ? y : torch::constant_pad_nd(y, {dim(left_pad), 0});
}

CausalConv1d::CausalConv1d(const Conv1dShape& shape, std::uint64_t left_pad_, const ComputeDevice& device)
    : TreeModule("CausalConv1d"), left_pad(left_pad_) {
    conv = register_module("conv", std::make_shared<Conv1d>(shape, device));
}

torch::Tensor CausalConv1d::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    if (left_pad == 0) return conv->forward(x);
    // An explicit copy: with the padding inside the convolution, oneDNN takes a slower path for
    // the dilated depthwise convolutions.
    return conv->forward(torch::constant_pad_nd(x, {dim(left_pad), 0}));
}

// x must already carry left_pad zero frames at its front, as Snake1d::forward adds when given this
// left_pad; otherwise the output comes out left_pad frames short.
torch::Tensor CausalConv1d::forward_padded(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    return conv->forward(x);
}

CausalTransposeConv1d::CausalTransposeConv1d(std::uint64_t in_channels, std::uint64_t out_channels,
                                             std::uint64_t kernel_size, std::uint64_t stride, std::uint64_t trim_,
                                             const ComputeDevice& device)
    : TreeModule("CausalTransposeConv1d"), trim(trim_) {
    conv = register_module("conv",
                           std::make_shared<ConvTranspose1d>(in_channels, out_channels, kernel_size, stride, device));
}

bool CausalTransposeConv1d::has_causal_trim() const {
    // True when kernel is a whole multiple of stride and the trim drops exactly kernel − stride
    // trailing frames, e.g. kernel 8, stride 4, trim 4.
    return conv->kernel_size % conv->stride == 0 && trim == conv->kernel_size - conv->stride;
}

torch::Tensor CausalTransposeConv1d::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // The plain route drops trim frames from the end: 10 frames, stride 4, kernel 8 give (10 −
    // 1)·4 + 8 = 44, kept to 40.
    if (has_causal_trim() && prefers_polyphase(x)) return polyphase_forward(x);
    torch::Tensor y = conv->forward(x);
    if (trim > 0) y = y.narrow(2, 0, y.size(2) - dim(trim));
    return y;
}

torch::Tensor CausalTransposeConv1d::polyphase_forward(const torch::Tensor& x) const {
    const std::int64_t stride = dim(conv->stride);
    const torch::Tensor& weight = conv->weight;
    const torch::Tensor& bias = conv->bias;
    const std::int64_t weight_version = parameter_version(weight);
    const std::int64_t bias_version = bias.defined() ? parameter_version(bias) : 0;
    if (weight_version < 0 || bias_version < 0) {
        // Parameters made under inference mode keep no version, so nothing is kept for them.
        return polyphase_conv_transpose1d(x, polyphase_weight(weight, stride), polyphase_bias(bias, stride), stride);
    }
    torch::Tensor phase_weight;
    torch::Tensor phase_bias;
    {
        const std::lock_guard lock(cache_mutex_);
        const void* bias_data = bias.defined() ? bias.data_ptr() : nullptr;
        // Rebuilt when the weight or bias storage was replaced or written, seen as a changed data
        // pointer or version; an absent bias counts as null data at version 0.
        if (!cache_.weight.defined() || cache_.weight_data != weight.data_ptr() ||
            cache_.weight_version != weight_version || cache_.bias_data != bias_data ||
            cache_.bias_version != bias_version) {
            cache_ = PolyphaseCache{weight.data_ptr(), weight_version, bias_data, bias_version,
                                    polyphase_weight(weight, stride), polyphase_bias(bias, stride)};
        }
        // The handles are copied under the lock and the convolution runs outside it, so a
        // concurrent rebuild can replace cache_ while these tensors stay in use.
        phase_weight = cache_.weight;
        phase_bias = cache_.bias;
    }
    return polyphase_conv_transpose1d(x, phase_weight, phase_bias, stride);
}

CausalResidualUnit::CausalResidualUnit(std::uint64_t channels, std::uint64_t dilation, std::uint64_t groups,
                                       const ComputeDevice& device)
    : TreeModule("CausalResidualUnit") {
    snake1 = register_module("snake1", std::make_shared<Snake1d>(channels, device));
    // Padding 6·dilation = (7 − 1)·dilation keeps the dilated convolution causal: dilation 9
    // reaches 54 frames back.
    conv1 = register_module(
        "conv1", std::make_shared<CausalConv1d>(
                     Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 7,
                                 .dilation = dilation, .groups = groups},
                     6 * dilation, device));
    snake2 = register_module("snake2", std::make_shared<Snake1d>(channels, device));
    conv2 = register_module(
        "conv2", std::make_shared<CausalConv1d>(
                     Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 1}, 0, device));
}

torch::Tensor CausalResidualUnit::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // The first activation writes straight into the padded input of the dilated convolution.
    torch::Tensor h = conv1->forward_padded(snake1->forward(x, ChannelAffine{}, conv1->left_pad));
    h = snake2->forward(h);
    h = conv2->forward(h);
    // h is conv2's fresh output, so the residual sum goes into it in place and x is left
    // unchanged.
    return h.add_(x);
}

NoiseBlock::NoiseBlock(std::uint64_t channels, const ComputeDevice& device) : TreeModule("NoiseBlock") {
    linear = register_module(
        "linear", std::make_shared<CausalConv1d>(
                      Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 1, .bias = false},
                      0, device));
}

torch::Tensor NoiseBlock::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // One noise value per time step, shared by every batch entry and channel, drawn anew on each
    // call, so repeated calls give different outputs.
    const torch::Tensor noise = torch::randn({1, 1, x.size(2)}, x.options());
    return linear->forward(x).mul_(noise).add_(x);
}

// The position of the first boundary above rate, or the boundary count when none is: with {16000,
// 24000}, 8000 gives 0, 16000 gives 1, 48000 gives 2.
std::int64_t sample_rate_bin(std::span<const std::int32_t> boundaries, std::int32_t rate) {
    const auto above = std::ranges::find_if(boundaries, [rate](std::int32_t boundary) { return boundary > rate; });
    return above - boundaries.begin();
}

Result<void> SampleRateConditionLayer::check_cond_type(const std::string& cond_type) {
    if (cond_type == "scale_bias" || cond_type == "scale_bias_init") return {};
    return std::unexpected(VoxCpmError::invalid_config("Only scale_bias cond_type is supported, got: " + cond_type));
}

Result<std::shared_ptr<SampleRateConditionLayer>> SampleRateConditionLayer::create(std::uint64_t rows,
                                                                                   std::uint64_t width,
                                                                                   const std::string& cond_type,
                                                                                   const ComputeDevice& device) {
    // The type is checked before anything is built; guard_library_call then turns a library
    // failure during construction into an error.
    if (auto accepted = check_cond_type(cond_type); !accepted) return std::unexpected(accepted.error());
    return guard_library_call("building a sample-rate condition layer",
                              [&]() -> Result<std::shared_ptr<SampleRateConditionLayer>> {
                                  return std::make_shared<SampleRateConditionLayer>(rows, width, cond_type, device);
                              });
}

SampleRateConditionLayer::SampleRateConditionLayer(std::uint64_t rows, std::uint64_t width, std::string cond_type_,
                                                   const ComputeDevice& device)
    : TreeModule("SampleRateConditionLayer"), cond_type(std::move(cond_type_)) {
    scale_embed = register_module("scale_embed", std::make_shared<Embedding>(rows, width, device));
    bias_embed = register_module("bias_embed", std::make_shared<Embedding>(rows, width, device));
}

torch::Tensor SampleRateConditionLayer::forward(const torch::Tensor& x, const torch::Tensor& bin) const {
    c10::InferenceMode inference;
    // bin must hold one element; as [1, 1] each table gives [1, 1, width], transposed to [1,
    // width, 1] to broadcast over [B, width, T].
    const torch::Tensor row = bin.reshape({1, 1});
    const torch::Tensor scale = scale_embed->forward(row).transpose(1, 2);  // [1, width, 1]
    const torch::Tensor bias = bias_embed->forward(row).transpose(1, 2);
    return (x * scale).add_(bias);
}

ChannelAffine SampleRateConditionLayer::rows(const torch::Tensor& bin) const {
    c10::InferenceMode inference;
    // Returns flat [width] scale and bias vectors instead of applying them, so CausalDecoder can
    // fold the conditioning into a block's Snake.
    const torch::Tensor row = bin.reshape({1});
    return ChannelAffine{scale_embed->forward(row).reshape({-1}), bias_embed->forward(row).reshape({-1})};
}

}  // namespace tessalin
