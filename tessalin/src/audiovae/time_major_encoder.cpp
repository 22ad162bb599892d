#include "audiovae/time_major_encoder.hpp"

#include <algorithm>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "audiovae/encoder.hpp"
#include "audiovae/time_major_units.hpp"

namespace tessalin {

namespace {

bool is_causal_full_conv(const CausalConv1d& conv, std::uint64_t in_channels) {
    const Conv1dShape& s = conv.conv->shape;
    return s.in_channels == in_channels && s.stride == 1 && s.dilation == 1 && s.groups == 1 && s.bias &&
           conv.left_pad == s.kernel_size - 1;
}

// A causal convolution weight [O, I, K] as the product's right operand [K*I, O]: row k*I + i
// meets input channel i of the k-th frame of the window (the oldest first).
torch::Tensor window_weight(const torch::Tensor& weight) {
    return weight.permute({2, 1, 0}).reshape({weight.size(2) * weight.size(1), weight.size(0)}).contiguous();
}

// Rows of the `kernel` frames up to each frame of x [B, T, C] (zeros before frame 0), with
// `pending` added first: [B*T, kernel*C], written into `out`.
void causal_windows(const torch::Tensor& x, const torch::Tensor& pending, std::int64_t kernel, torch::Tensor& out) {
    const std::int64_t batch = x.size(0);
    const std::int64_t length = x.size(1);
    const std::int64_t channels = x.size(2);
    const torch::Tensor shifted = pending.defined() ? x + pending.to(x.scalar_type()) : x;
    const torch::Tensor padded = torch::constant_pad_nd(shifted, {0, 0, kernel - 1, 0});  // [B, K-1+T, C]
    const torch::Tensor windows = padded.as_strided({batch, length, kernel * channels},
                                                    {(kernel - 1 + length) * channels, channels, 1});
    out.view({batch, length, kernel * channels}).copy_(windows);
}

}  // namespace

struct TimeMajorDownBlock {
    TimeMajorUnits units;
    torch::Tensor alpha, inverse;  // f32 [r*C]: the Snake's terms repeated for each frame of a group
    std::int64_t rate = 0;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    torch::Tensor down;       // [2r*C, 2C]: rows of group q (frames r..2r-1 of the window), then of group q-1
    torch::Tensor down_bias;  // f32 [2C]
};

struct TimeMajorEncoderWeights {
    std::int64_t first_kernel = 0;
    torch::Tensor first;       // [K, C]
    torch::Tensor first_bias;  // f32 [C]
    std::vector<TimeMajorDownBlock> blocks;
    std::int64_t last_kernel = 0;
    torch::Tensor last;       // [K*C, latent]
    torch::Tensor last_bias;  // [latent], the activation's type
};

TimeMajorEncoder::TimeMajorEncoder(std::shared_ptr<ActivationBuffers> buffers) : buffers_(std::move(buffers)) {}
TimeMajorEncoder::~TimeMajorEncoder() = default;

bool TimeMajorEncoder::applies(const CausalEncoder& encoder, const torch::Tensor& waveform) {
    const torch::Tensor& reference = encoder.first->conv->weight;
    const auto type = waveform.scalar_type();
    if (!waveform.device().is_cpu() || !reference.device().is_cpu() || reference.scalar_type() != type ||
        (type != torch::kFloat32 && type != torch::kBFloat16) || waveform.dim() != 3 || waveform.size(1) != 1 ||
        waveform.size(2) == 0) {
        return false;
    }
    if (!is_causal_full_conv(*encoder.first, 1)) return false;
    std::uint64_t channels = encoder.first->conv->shape.out_channels;
    std::int64_t hop = 1;
    for (std::size_t i = 0; i < encoder.blocks->size(); ++i) {
        const CausalEncoderBlock& block = encoder.block(i);
        for (const auto* unit : {block.res1.get(), block.res2.get(), block.res3.get()}) {
            if (!is_depthwise_unit(*unit, channels)) return false;
        }
        const Conv1dShape& down = block.down->conv->shape;
        if (down.in_channels != channels || down.kernel_size != 2 * down.stride || down.dilation != 1 ||
            down.groups != 1 || !down.bias || block.down->left_pad != down.stride) {
            return false;
        }
        hop *= static_cast<std::int64_t>(down.stride);
        channels = down.out_channels;
    }
    return is_causal_full_conv(*encoder.fc_mu, channels) && waveform.size(2) % hop == 0;
}

std::shared_ptr<const TimeMajorEncoderWeights> TimeMajorEncoder::weights(const CausalEncoder& encoder) const {
    return derived_.get(encoder.parameters(), [&] {
        auto made = std::make_shared<TimeMajorEncoderWeights>();
        const Conv1d& first = *encoder.first->conv;
        made->first_kernel = static_cast<std::int64_t>(first.shape.kernel_size);
        made->first = window_weight(first.weight);
        made->first_bias = f32_vector(first.bias);
        for (std::size_t i = 0; i < encoder.blocks->size(); ++i) {
            const CausalEncoderBlock& source = encoder.block(i);
            const Conv1d& down = *source.down->conv;
            TimeMajorDownBlock block;
            block.units = time_major_units(*source.res1, *source.res2, *source.res3);
            block.rate = static_cast<std::int64_t>(down.shape.stride);
            block.in_channels = static_cast<std::int64_t>(down.shape.in_channels);
            block.out_channels = static_cast<std::int64_t>(down.shape.out_channels);
            const auto [alpha, inverse] = snake_alpha(*source.snake);
            block.alpha = alpha.repeat(block.rate);
            block.inverse = inverse.repeat(block.rate);
            // Window frames 0..2r-1 are rows of groups q-1 (frames 0..r-1) and q (r..2r-1); the
            // operand holds group q first.
            const torch::Tensor window = window_weight(down.weight);  // [2r*C, 2C], oldest frame first
            const std::int64_t half = block.rate * block.in_channels;
            block.down = torch::cat({window.narrow(0, half, half), window.narrow(0, 0, half)}).contiguous();
            block.down_bias = f32_vector(down.bias);
            made->blocks.push_back(std::move(block));
        }
        const Conv1d& last = *encoder.fc_mu->conv;
        made->last_kernel = static_cast<std::int64_t>(last.shape.kernel_size);
        made->last = window_weight(last.weight);
        made->last_bias = last.bias.reshape({-1}).contiguous();
        return made;
    });
}

torch::Tensor TimeMajorEncoder::forward(const CausalEncoder& encoder, const torch::Tensor& waveform) const {
    c10::InferenceMode inference;
    const std::shared_ptr<const TimeMajorEncoderWeights> prepared = weights(encoder);
    const TimeMajorEncoderWeights& w = *prepared;
    const auto options = waveform.options();
    const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
    const std::int64_t batch = waveform.size(0);
    std::int64_t length = waveform.size(2);
    std::int64_t channels = w.first.size(1);

    // The activation between stages, and each stage's work area: the first convolution's windows,
    // a residual unit's inner activation, a down-sampling's operand, the last convolution's
    // windows.
    std::int64_t stream_size = length * channels;
    std::int64_t work_size = std::max(length * w.first_kernel, length * channels);
    for (const TimeMajorDownBlock& block : w.blocks) {
        work_size = std::max(work_size, 2 * length * block.in_channels);
        length /= block.rate;
        stream_size = std::max(stream_size, length * block.out_channels);
        work_size = std::max(work_size, length * block.out_channels);
    }
    const std::int64_t latent_channels = w.last.size(1);
    work_size = std::max(work_size, length * w.last_kernel * (w.blocks.empty() ? channels : w.blocks.back().out_channels));
    ActivationBuffers::Lease buffers = buffers_->lease(batch * stream_size, batch * work_size, options);

    // The first convolution: rows of the K samples up to each frame times [K, C].
    length = waveform.size(2);
    torch::Tensor windows = buffer_view(buffers.work, {batch * length, w.first_kernel});
    causal_windows(waveform.reshape({batch, length, 1}), torch::Tensor(), w.first_kernel, windows);
    torch::Tensor x = buffer_view(buffers.stream, {batch, length, channels});
    torch::Tensor flat = x.view({batch * length, channels});
    multiply(flat, windows, w.first, false);
    torch::Tensor pending = w.first_bias;

    for (const TimeMajorDownBlock& block : w.blocks) {
        pending = run_time_major_units(x, block.units, pending, buffers.work);
        // The Snake of each group of r frames into [group q, group q-1] rows.
        const std::int64_t groups = length / block.rate;
        const std::int64_t width = block.rate * channels;
        const torch::Tensor grouped = x.view({batch, groups, width});
        torch::Tensor operand = buffer_view(buffers.work, {batch, groups, 2 * width});
        snake_shifted_rows(grouped,
                           SnakeRowTerms{block.alpha, block.inverse, torch::ones({width}, f32), pending.repeat(block.rate)},
                           2, operand);
        // The operand holds everything the product needs, so its output may take x's place.
        length = groups;
        channels = block.out_channels;
        x = buffer_view(buffers.stream, {batch, length, channels});
        flat = x.view({batch * length, channels});
        multiply(flat, operand.view({batch * length, 2 * width}), block.down, false);
        pending = block.down_bias;
    }

    torch::Tensor last_windows = buffer_view(buffers.work, {batch * length, w.last_kernel * channels});
    causal_windows(x, pending, w.last_kernel, last_windows);
    torch::Tensor latents = torch::empty({batch * length, latent_channels}, options);
    multiply(latents, last_windows, w.last, false);
    latents.add_(w.last_bias);
    return latents.view({batch, length, latent_channels}).transpose(1, 2).contiguous();
}

}  // namespace tessalin
