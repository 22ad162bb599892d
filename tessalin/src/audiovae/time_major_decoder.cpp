#include "audiovae/time_major_decoder.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "audiovae/decoder.hpp"
#include "audiovae/parameter_version.hpp"
#include "audiovae/time_major_kernels.hpp"
#include "kernels/bf16_products.hpp"
#include "kernels/f32_gemm.hpp"


namespace tessalin {

namespace {

torch::Tensor f32_vector(const torch::Tensor& t) {
    return t.reshape({-1}).to(torch::kFloat32).contiguous();
}

// alpha and 1 / (alpha + 1e-9) of a Snake, f32 [C] each (see Snake1d::inverse_alpha).
std::pair<torch::Tensor, torch::Tensor> snake_alpha(const Snake1d& snake) {
    const torch::Tensor alpha = f32_vector(snake.alpha);
    const double bound = std::numeric_limits<float>::max();
    return {alpha, alpha.add(1e-9).reciprocal().clamp(-bound, bound)};
}

// A depthwise or single-output causal convolution weight [O, I, K] as f32 [K, O*I]: tap k of
// every channel in one row.
torch::Tensor taps_by_row(const torch::Tensor& weight) {
    return weight.to(torch::kFloat32).reshape({-1, weight.size(2)}).t().contiguous();
}

// out = a b, or out += a b when `accumulate`; a [M, K], b [K, N] and out [M, N], contiguous and of
// one type. f32 through the f32 product the CPU paths share (libtorch's own goes through a BLAS
// that is about half as fast on these shapes), bfloat16 accumulated in f32.
void multiply(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate) {
    if (out.scalar_type() == torch::kFloat32) {
        kernels::f32_gemm(kernels::F32GemmArgs{.a = a.data_ptr<float>(), .lda = a.size(1), .b = b.data_ptr<float>(),
                                               .ldb = b.size(1), .c = out.data_ptr<float>(), .ldc = out.size(1),
                                               .beta = accumulate ? 1.0f : 0.0f, .m = a.size(0), .n = b.size(1),
                                               .k = a.size(1)});
        return;
    }
    kernels::matmul_into(out, a, b, accumulate);
}

bool is_depthwise_unit(const CausalResidualUnit& unit, std::uint64_t channels) {
    const Conv1dShape& a = unit.conv1->conv->shape;
    const Conv1dShape& b = unit.conv2->conv->shape;
    return a.in_channels == channels && a.out_channels == channels && a.groups == channels && a.stride == 1 &&
           a.bias && unit.conv1->left_pad == (a.kernel_size - 1) * a.dilation && b.in_channels == channels &&
           b.out_channels == channels && b.kernel_size == 1 && b.stride == 1 && b.groups == 1 && b.bias &&
           unit.conv2->left_pad == 0;
}

}  // namespace

struct TimeMajorUnit {
    torch::Tensor alpha1, inverse1;
    DepthwiseTaps depthwise;
    torch::Tensor alpha2, inverse2;
    torch::Tensor pointwise;       // [C_in, C_out], the activation's type
    torch::Tensor pointwise_bias;  // f32 [C]
};

struct TimeMajorBlock {
    torch::Tensor alpha, inverse;
    std::int64_t taps = 0;
    std::int64_t stride = 0;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    torch::Tensor up;       // [taps*Ci, s*Co]: row j*Ci + ci, column r*Co + co is W[ci, co, r + j*s]
    torch::Tensor up_bias;  // f32 [Co]
    torch::Tensor noise;    // [C, C] (input-major), undefined without a noise block
    std::array<TimeMajorUnit, 3> units;
};

struct TimeMajorWeights {
    std::vector<TimeMajorBlock> blocks;
    torch::Tensor alpha_out, inverse_out;
    torch::Tensor last;  // f32 [K, C]
    float last_bias = 0.0f;
};

TimeMajorDecoder::TimeMajorDecoder() = default;
TimeMajorDecoder::~TimeMajorDecoder() = default;

bool TimeMajorDecoder::applies(const CausalDecoder& decoder, const torch::Tensor& latents) {
    const torch::Tensor& reference = decoder.last->conv->weight;
    const auto type = latents.scalar_type();
    if (!latents.device().is_cpu() || !reference.device().is_cpu() || reference.scalar_type() != type ||
        (type != torch::kFloat32 && type != torch::kBFloat16) || latents.dim() != 3 || latents.size(2) == 0) {
        return false;
    }
    for (std::size_t i = 0; i < decoder.blocks->size(); ++i) {
        const CausalDecoderBlock& block = decoder.block(i);
        const ConvTranspose1d& up = *block.up->conv;
        if (up.kernel_size % up.stride != 0 || block.up->trim != up.kernel_size - up.stride || !up.bias.defined()) {
            return false;
        }
        for (const auto* unit : {block.res1.get(), block.res2.get(), block.res3.get()}) {
            if (!is_depthwise_unit(*unit, up.out_channels)) return false;
        }
    }
    const Conv1dShape& last = decoder.last->conv->shape;
    return last.out_channels == 1 && last.stride == 1 && last.dilation == 1 && last.groups == 1 && last.bias &&
           decoder.last->left_pad == last.kernel_size - 1;
}

std::shared_ptr<const TimeMajorWeights> TimeMajorDecoder::weights(const CausalDecoder& decoder) const {
    std::vector<std::pair<const void*, std::int64_t>> key;
    bool keepable = true;
    for (const torch::Tensor& p : decoder.parameters()) {
        key.emplace_back(p.data_ptr(), parameter_version(p));
        keepable = keepable && key.back().second >= 0;
    }
    const std::lock_guard lock(mutex_);
    if (cached_ && key == key_) return cached_;

    auto made = std::make_shared<TimeMajorWeights>();
    for (std::size_t i = 0; i < decoder.blocks->size(); ++i) {
        const CausalDecoderBlock& source = decoder.block(i);
        const ConvTranspose1d& up = *source.up->conv;
        TimeMajorBlock block;
        std::tie(block.alpha, block.inverse) = snake_alpha(*source.snake);
        block.stride = static_cast<std::int64_t>(up.stride);
        block.taps = static_cast<std::int64_t>(up.kernel_size / up.stride);
        block.in_channels = static_cast<std::int64_t>(up.in_channels);
        block.out_channels = static_cast<std::int64_t>(up.out_channels);
        // [Ci, Co, taps, s] -> [taps, Ci, s, Co].
        block.up = up.weight.view({block.in_channels, block.out_channels, block.taps, block.stride})
                       .permute({2, 0, 3, 1})
                       .reshape({block.taps * block.in_channels, block.stride * block.out_channels})
                       .contiguous();
        block.up_bias = f32_vector(up.bias);
        if (source.noise) block.noise = source.noise->linear->conv->weight.squeeze(2).t().contiguous();
        const std::array<const CausalResidualUnit*, 3> units{source.res1.get(), source.res2.get(), source.res3.get()};
        for (std::size_t u = 0; u < units.size(); ++u) {
            TimeMajorUnit& unit = block.units[u];
            std::tie(unit.alpha1, unit.inverse1) = snake_alpha(*units[u]->snake1);
            std::tie(unit.alpha2, unit.inverse2) = snake_alpha(*units[u]->snake2);
            const Conv1d& dw = *units[u]->conv1->conv;
            unit.depthwise = DepthwiseTaps{taps_by_row(dw.weight), f32_vector(dw.bias),
                                           static_cast<std::int64_t>(dw.shape.dilation)};
            const Conv1d& pw = *units[u]->conv2->conv;
            unit.pointwise = pw.weight.squeeze(2).t().contiguous();
            unit.pointwise_bias = f32_vector(pw.bias);
        }
        made->blocks.push_back(std::move(block));
    }
    std::tie(made->alpha_out, made->inverse_out) = snake_alpha(*decoder.snake_out);
    made->last = taps_by_row(decoder.last->conv->weight);
    made->last_bias = decoder.last->conv->bias.to(torch::kFloat32).item<float>();
    if (keepable) {
        key_ = std::move(key);
        cached_ = made;
    }
    return made;
}

torch::Tensor TimeMajorDecoder::forward(const CausalDecoder& decoder, const torch::Tensor& latents,
                                        const torch::Tensor& bin, const TimeMajorObserver& observer) const {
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
    std::unique_lock buffers_lock(buffers_mutex_, std::try_to_lock);
    torch::Tensor stream_buffer = buffers_lock ? stream_buffer_ : torch::Tensor();
    torch::Tensor work_buffer = buffers_lock ? work_buffer_ : torch::Tensor();
    const auto fits = [&](const torch::Tensor& buffer, std::int64_t size) {
        return buffer.defined() && buffer.scalar_type() == options.dtype() && buffer.numel() >= size;
    };
    if (!fits(stream_buffer, batch * stream_size)) stream_buffer = torch::empty({batch * stream_size}, options);
    if (!fits(work_buffer, batch * work_size)) work_buffer = torch::empty({batch * work_size}, options);
    if (buffers_lock) {
        stream_buffer_ = stream_buffer;
        work_buffer_ = work_buffer;
    }
    const auto view = [](torch::Tensor& buffer, std::vector<std::int64_t> shape) {
        std::int64_t n = 1;
        for (auto s : shape) n *= s;
        return buffer.narrow(0, 0, n).view(shape);
    };

    const torch::Tensor first = decoder.first->forward(latents);  // [B, C, T]
    length = first.size(2);
    std::int64_t channels = first.size(1);
    torch::Tensor x = view(stream_buffer, {batch, length, channels});
    x.copy_(first.transpose(1, 2));
    torch::Tensor pending = torch::zeros({channels}, f32);
    const auto report = [&](TimeMajorStage stage, std::size_t block) {
        if (observer) observer(stage, block);
    };
    report(TimeMajorStage::first_conv, 0);

    for (std::size_t i = 0; i < w.blocks.size(); ++i) {
        const TimeMajorBlock& block = w.blocks[i];
        torch::Tensor scale = torch::ones({channels}, f32);
        torch::Tensor shift = pending;
        if (const SampleRateConditionLayer* condition = decoder.sr_cond_layer(i); condition && bin.defined()) {
            const ChannelAffine rows = condition->rows(bin);
            scale = f32_vector(rows.scale);
            shift = pending * scale + f32_vector(rows.bias);
        }
        torch::Tensor operand = view(work_buffer, {batch, length, block.taps * channels});
        snake_shifted_rows(x, SnakeRowTerms{block.alpha, block.inverse, scale, shift}, block.taps, operand);
        // The operand holds everything the product needs, so its output may take x's place.
        x = view(stream_buffer, {batch, length * block.stride, block.out_channels});
        torch::Tensor product = x.view({batch * length, block.stride * block.out_channels});
        multiply(product, operand.view({batch * length, block.taps * channels}), block.up, false);
        length *= block.stride;
        channels = block.out_channels;
        // The up-sampling's bias is the first pending one.
        pending = block.up_bias;
        if (block.noise.defined()) {
            // The noise block's product needs the whole activation.
            x.add_(pending.to(x.scalar_type()));
            pending = torch::zeros({channels}, f32);
            const torch::Tensor noise = torch::randn({1, 1, length}, options);
            const torch::Tensor flat = x.view({batch * length, channels});
            x.add_(kernels::matmul(flat, block.noise).view({batch, length, channels}).mul_(noise.view({1, length, 1})));
        }
        report(TimeMajorStage::up_sampling, i);
        const torch::Tensor ones = torch::ones({channels}, f32);
        const torch::Tensor zeros = torch::zeros({channels}, f32);
        for (const TimeMajorUnit& unit : block.units) {
            torch::Tensor inner = view(work_buffer, {batch, length, channels});
            snake_depthwise_snake(x, SnakeRowTerms{unit.alpha1, unit.inverse1, ones, pending}, unit.depthwise,
                                  SnakeRowTerms{unit.alpha2, unit.inverse2, ones, zeros}, inner);
            torch::Tensor out = x.view({batch * length, channels});
            multiply(out, inner.view({batch * length, channels}), unit.pointwise, true);
            pending = pending + unit.pointwise_bias;
        }
        report(TimeMajorStage::residual_units, i);
    }
    const torch::Tensor ones = torch::ones({channels}, f32);
    torch::Tensor y =
        snake_single_channel_conv(x, SnakeRowTerms{w.alpha_out, w.inverse_out, ones, pending}, w.last, w.last_bias);
    report(TimeMajorStage::tail, 0);
    return y;
}

}  // namespace tessalin
