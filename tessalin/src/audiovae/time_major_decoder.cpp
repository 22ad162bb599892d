/*
 * Runs the causal decoder on the CPU with activations kept time-major, [B, T, C], instead of [B,
 * C, T]. applies accepts only decoders this path covers: transposed convolutions with a kernel
 * that is a multiple of the stride, the causal trim and a bias; depthwise residual units; and a
 * single-channel causal last convolution. weights builds the rearranged matrices through derived_,
 * keyed by the decoder's parameters. forward runs every stage inside two leased buffers. Biases
 * are carried as a pending per-channel shift and folded into the next Snake's input instead of
 * being added to the activation, except before a noise block.
 */
#include "audiovae/time_major_decoder.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "audiovae/decoder.hpp"
#include "audiovae/time_major_units.hpp"
#include "kernels/bf16_products.hpp"


namespace tessalin {

// One up-sampling block's prepared data: the Snake's alpha and reciprocal, the transposed
// convolution as one matrix, the noise block's matrix and the residual units.
struct TimeMajorBlock {
    torch::Tensor alpha, inverse;
    // Kernel size divided by stride, the number of input frames each output frame draws on.
    std::int64_t taps = 0;
    std::int64_t stride = 0;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    torch::Tensor up;       // [taps*Ci, s*Co]: row j*Ci + ci, column r*Co + co is W[ci, co, r + j*s]
    torch::Tensor up_bias;  // f32 [Co]
    torch::Tensor noise;    // [C, C] (input-major), undefined without a noise block
    TimeMajorUnits units;
};

struct TimeMajorWeights {
    std::vector<TimeMajorBlock> blocks;
    torch::Tensor alpha_out, inverse_out;
    // The last convolution has one output channel (checked in applies), so its bias is a single
    // scalar.
    torch::Tensor last;  // f32 [K, C]
    float last_bias = 0.0f;
};

TimeMajorDecoder::TimeMajorDecoder(std::shared_ptr<ActivationBuffers> buffers) : buffers_(std::move(buffers)) {}
TimeMajorDecoder::~TimeMajorDecoder() = default;

bool TimeMajorDecoder::applies(const CausalDecoder& decoder, const torch::Tensor& latents) {
    const torch::Tensor& reference = decoder.last->conv->weight;
    const auto type = latents.scalar_type();
    // The latents must match the weights' element type, which must be f32 or bfloat16, and must
    // have at least one frame.
    if (!latents.device().is_cpu() || !reference.device().is_cpu() || reference.scalar_type() != type ||
        (type != torch::kFloat32 && type != torch::kBFloat16) || latents.dim() != 3 || latents.size(2) == 0) {
        return false;
    }
    for (std::size_t i = 0; i < decoder.blocks->size(); ++i) {
        const CausalDecoderBlock& block = decoder.block(i);
        const ConvTranspose1d& up = *block.up->conv;
        // The trim must be kernel - stride, the causal one, e.g. kernel 16, stride 8, trim 8; only
        // then does the output have exactly L*stride frames.
        if (up.kernel_size % up.stride != 0 || block.up->trim != up.kernel_size - up.stride || !up.bias.defined()) {
            return false;
        }
        for (const auto* unit : {block.res1.get(), block.res2.get(), block.res3.get()}) {
            if (!is_depthwise_unit(*unit, up.out_channels)) return false;
        }
    }
    const Conv1dShape& last = decoder.last->conv->shape;
    // The last convolution must be causal: kernel K with K - 1 frames of left padding.
    return last.out_channels == 1 && last.stride == 1 && last.dilation == 1 && last.groups == 1 && last.bias &&
           decoder.last->left_pad == last.kernel_size - 1;
}

std::shared_ptr<const TimeMajorWeights> TimeMajorDecoder::weights(const CausalDecoder& decoder) const {
    return derived_.get(decoder.parameters(), [&] {
        auto made = std::make_shared<TimeMajorWeights>();
        for (std::size_t i = 0; i < decoder.blocks->size(); ++i) {
            const CausalDecoderBlock& source = decoder.block(i);
            const ConvTranspose1d& up = *source.up->conv;
            TimeMajorBlock block;
            std::tie(block.alpha, block.inverse) = snake_alpha(*source.snake);
            block.stride = static_cast<std::int64_t>(up.stride);
            // Exact, because applies has checked that the kernel is a multiple of the stride.
            block.taps = static_cast<std::int64_t>(up.kernel_size / up.stride);
            block.in_channels = static_cast<std::int64_t>(up.in_channels);
            block.out_channels = static_cast<std::int64_t>(up.out_channels);
            // [Ci, Co, taps, s] -> [taps, Ci, s, Co].
            block.up = up.weight.view({block.in_channels, block.out_channels, block.taps, block.stride})
                           .permute({2, 0, 3, 1})
                           .reshape({block.taps * block.in_channels, block.stride * block.out_channels})
                           .contiguous();
            block.up_bias = f32_vector(up.bias);
            // The noise weight [C, C, 1] becomes [C_in, C_out], so time-major rows [B*T, C] times
            // it give linear(x).
            if (source.noise) block.noise = source.noise->linear->conv->weight.squeeze(2).t().contiguous();
            block.units = time_major_units(*source.res1, *source.res2, *source.res3);
            made->blocks.push_back(std::move(block));
        }
        std::tie(made->alpha_out, made->inverse_out) = snake_alpha(*decoder.snake_out);
        made->last = taps_by_row(decoder.last->conv->weight);
        made->last_bias = decoder.last->conv->bias.to(torch::kFloat32).item<float>();
        return made;
    });
}

torch::Tensor TimeMajorDecoder::forward(const CausalDecoder& decoder, const torch::Tensor& latents,
                                        const torch::Tensor& bin, const TimeMajorObserver& observer) const {
    // Inference mode covers every stage, including the buffer views and random noise.
    c10::InferenceMode inference;
    const std::shared_ptr<const TimeMajorWeights> prepared = weights(decoder);
    const TimeMajorWeights& w = *prepared;
    const auto options = latents.options();
    const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
    const std::int64_t batch = latents.size(0);

    // Sizes of the two buffers: the activation between stages, and each stage's work area (the
    // up-sampling operand or a residual unit's inner activation).
    std::int64_t stream_size = 0;
    std::int64_t work_size = 0;
    std::int64_t length = latents.size(2);
    for (const TimeMajorBlock& block : w.blocks) {
        stream_size = std::max(stream_size, length * block.in_channels);
        work_size = std::max(work_size, length * block.taps * block.in_channels);
        length *= block.stride;
        stream_size = std::max(stream_size, length * block.out_channels);
        work_size = std::max(work_size, length * block.out_channels);
    }
    // Both buffers are sized for the largest stage, so every later view fits without a new
    // allocation.
    ActivationBuffers::Lease buffers = buffers_->lease(batch * stream_size, batch * work_size, options);

    const torch::Tensor first = decoder.first->forward(latents);  // [B, C, T]
    length = first.size(2);
    std::int64_t channels = first.size(1);
    torch::Tensor x = buffer_view(buffers.stream, {batch, length, channels});
    // The transposed copy into the stream buffer produces the time-major layout the stages expect.
    x.copy_(first.transpose(1, 2));
    // The first convolution's output already includes its bias, so nothing is pending yet.
    torch::Tensor pending = torch::zeros({channels}, f32);
    const auto report = [&](TimeMajorStage stage, std::size_t block) {
        if (observer) observer(stage, block);
    };
    report(TimeMajorStage::first_conv, 0);

    for (std::size_t i = 0; i < w.blocks.size(); ++i) {
        const TimeMajorBlock& block = w.blocks[i];
        torch::Tensor scale = torch::ones({channels}, f32);
        torch::Tensor shift = pending;
        // Conditioning is folded into the Snake's input: (x + pending) * scale + bias = x * scale
        // + (pending * scale + bias).
        if (const SampleRateConditionLayer* condition = decoder.sr_cond_layer(i); condition && bin.defined()) {
            const ChannelAffine rows = condition->rows(bin);
            scale = f32_vector(rows.scale);
            shift = pending * scale + f32_vector(rows.bias);
        }
        torch::Tensor operand = buffer_view(buffers.work, {batch, length, block.taps * channels});
        // The operand has taps*C columns per frame, matching the row order j*Ci + ci of block.up.
        snake_shifted_rows(x, SnakeRowTerms{block.alpha, block.inverse, scale, shift}, block.taps, operand);
        // The operand holds everything the product needs, so its output may take x's place.
        x = buffer_view(buffers.stream, {batch, length * block.stride, block.out_channels});
        torch::Tensor product = x.view({batch * length, block.stride * block.out_channels});
        // Product row q, column r*Co + co sits at memory offset (q*s + r)*Co + co, so the [B, L*s,
        // Co] view is already the interleaved output frame q*s + r.
        multiply(product, operand.view({batch * length, block.taps * channels}), block.up, false);
        length *= block.stride;
        channels = block.out_channels;
        // The up-sampling's bias is the first pending one.
        pending = block.up_bias;
        if (block.noise.defined()) {
            // The noise block's product needs the whole activation.
            x.add_(pending.to(x.scalar_type()));
            pending = torch::zeros({channels}, f32);
            // One Gaussian frame sequence is shared by every batch item and channel, like
            // NoiseBlock's [1, 1, T].
            const torch::Tensor noise = torch::randn({1, 1, length}, options);
            const torch::Tensor flat = x.view({batch * length, channels});
            x.add_(kernels::matmul(flat, block.noise).view({batch, length, channels}).mul_(noise.view({1, length, 1})));
        }
        report(TimeMajorStage::up_sampling, i);
        // The residual units consume the pending shift and return the shift still owed to the
        // stage after them.
        pending = run_time_major_units(x, block.units, pending, buffers.work);
        report(TimeMajorStage::residual_units, i);
    }
    // No conditioning precedes the final Snake, so its scale is one and only the remaining pending
    // shift applies.
    const torch::Tensor ones = torch::ones({channels}, f32);
    torch::Tensor y =
        snake_single_channel_conv(x, SnakeRowTerms{w.alpha_out, w.inverse_out, ones, pending}, w.last, w.last_bias);
    report(TimeMajorStage::tail, 0);
    return y;
}

}  // namespace tessalin
