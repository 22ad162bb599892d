/*
 * Runs the audio VAE's causal decoder on the device. prepare gathers the weights and products: an
 * optional depthwise filter before the pointwise input product, then per block a snake activation,
 * an up-sampling product, an optional noise projection and residual units, and last a snake tail
 * with the final convolution. sizes gives the buffer sizes for a frame count, and record, called
 * with no more frames than that, writes the passes into a stream. record alternates between the
 * stream and work buffers. The inputs buffer holds the latents, then one noise region per block,
 * in block order.
 */
#include "vulkan/audiovae/decoder.hpp"

#include <algorithm>

#include "vulkan/kernels/depthwise_conv.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/noise_injection.hpp"
#include "vulkan/kernels/snake_rows.hpp"
#include "vulkan/kernels/snake_tail.hpp"

namespace tessalin::vulkan {

Result<DeviceDecoder> DeviceDecoder::prepare(CommandStream& stream, const AudioVae& vae, const DeviceWeights& weights,
                                             DerivedDeviceWeights& derived) {
    const CausalDecoder& decoder = *vae.decoder;
    DeviceDecoder made;
    made.latent_dim_ = static_cast<std::uint32_t>(vae.config.latent_dim);
    // Without a depthwise part both fields stay empty, and record feeds the latents straight to
    // the pointwise product.
    if (decoder.first->dw) {
        made.depthwise_weight_ = weights.matrix(decoder.first->dw->conv->weight);
        made.depthwise_bias_ = weights.vector(decoder.first->dw->conv->bias);
    }
    auto pointwise = rows_product(stream, *decoder.first->pw, weights, derived);
    if (!pointwise) return std::unexpected(std::move(pointwise.error()));
    made.pointwise_ = std::move(*pointwise);

    // The conditioning row of the output rate, the same for every block.
    std::optional<std::int64_t> bin;
    // The bin is taken only when the VAE has rate boundaries; otherwise no block gets a condition
    // layer and 0 is passed unused.
    if (vae.sr_bin_boundaries) bin = sample_rate_bin(*vae.sr_bin_boundaries, vae.out_sample_rate);
    for (std::size_t i = 0; i < decoder.blocks->size(); ++i) {
        const CausalDecoderBlock& source = decoder.block(i);
        DeviceDecoderBlock block;
        const SampleRateConditionLayer* condition = bin ? decoder.sr_cond_layer(i) : nullptr;
        auto snake = prepare_snake(stream, *source.snake, weights, condition, bin.value_or(0));
        if (!snake) return std::unexpected(std::move(snake.error()));
        block.snake = std::move(*snake);
        auto up = up_sampling_product(stream, *source.up, weights, derived);
        if (!up) return std::unexpected(std::move(up.error()));
        block.up = std::move(*up);
        if (source.noise) block.noise = weights.matrix(source.noise->linear->conv->weight);
        auto units = prepare_residual_units(stream, *source.res1, *source.res2, *source.res3, weights, derived);
        if (!units) return std::unexpected(std::move(units.error()));
        block.units = std::move(*units);
        // The up-sampling stride is the factor by which the block multiplies the frame count.
        block.rate = static_cast<std::uint32_t>(source.up->conv->stride);
        block.in = static_cast<std::uint32_t>(source.up->conv->in_channels);
        block.out = static_cast<std::uint32_t>(source.up->conv->out_channels);
        made.blocks_.push_back(std::move(block));
        if (auto settled = derived.settle(stream); !settled) return std::unexpected(std::move(settled.error()));
    }
    auto snake_out = prepare_snake(stream, *decoder.snake_out, weights);
    if (!snake_out) return std::unexpected(std::move(snake_out.error()));
    made.snake_out_ = std::move(*snake_out);
    made.last_weight_ = weights.matrix(decoder.last->conv->weight);
    made.last_bias_ = weights.vector(decoder.last->conv->bias);
    return made;
}

std::uint32_t DeviceDecoder::front_frames() const { return pointwise_.front_frames(); }

// The product of every block's rate. With rates 2, 5 and 8, each latent frame becomes 80 samples.
std::uint64_t DeviceDecoder::samples_per_frame() const {
    std::uint64_t product = 1;
    for (const DeviceDecoderBlock& block : blocks_) product *= block.rate;
    return product;
}

// The length after block `block`'s up-sampling, with one noise value per row. For 10 frames and
// rates 2 and 4, block 1 needs 80.
std::uint64_t DeviceDecoder::noise_frames(std::size_t block, std::uint64_t frames) const {
    for (std::size_t i = 0; i <= block; ++i) frames *= blocks_[i].rate;
    return frames;
}

// The latents, with their front frames, come first, followed by the earlier blocks' regions. With
// 2 front frames, 10 frames, latent_dim 64 and rates 2 and 4, block 0 starts at 768 and block 1 at
// 788.
std::uint64_t DeviceDecoder::noise_offset(std::size_t block, std::uint64_t frames) const {
    std::uint64_t offset = (front_frames() + frames) * latent_dim_;
    for (std::size_t i = 0; i < block; ++i) offset += noise_frames(i, frames);
    return offset;
}

// Follows the same lengths and channel counts record does and keeps the maximum each buffer must
// hold at any stage.
WorkSizes DeviceDecoder::sizes(std::uint64_t frames) const {
    WorkSizes sizes;
    std::uint64_t length = frames;
    std::uint64_t channels = pointwise_.out;
    sizes.stream = length * channels;
    sizes.work = depthwise_weight_ ? length * latent_dim_ : 0;
    for (const DeviceDecoderBlock& block : blocks_) {
        // The snake writes front + length rows of the block's input channels into work, ahead of
        // the up-sampling.
        sizes.work = std::max(sizes.work, (block.up.front_frames() + length) * block.in);
        length *= block.rate;
        channels = block.out;
        sizes.stream = std::max(sizes.stream, length * channels);
        sizes.work = std::max(sizes.work, std::max(length * channels, residual_units_work(block.units, length, channels)));
        sizes.inner = std::max(sizes.inner, residual_units_inner(block.units, length, channels));
    }
    // The snake tail writes one value per sample into work.
    sizes.work = std::max(sizes.work, length);
    sizes.outputs = length;
    // With noise, the inputs must reach the end of the last block's region.
    sizes.inputs = has_noise() ? noise_offset(blocks_.size(), frames) : (front_frames() + frames) * latent_dim_;
    return sizes;
}

void DeviceDecoder::record(CommandStream& stream, const WorkBuffers& buffers, std::uint32_t frames) const {
    std::uint32_t length = frames;
    std::uint32_t channels = pointwise_.out;
    // The depthwise filter goes from inputs to work, and the pointwise product reads work;
    // otherwise the product reads the latents from inputs directly.
    if (depthwise_weight_) {
        const Activations latents = Activations::packed(buffers.inputs(), frames, latent_dim_);
        const Activations filtered = Activations::packed(buffers.work(), frames, latent_dim_);
        record_depthwise_conv(stream, latents, nullptr, DepthwiseConv{&*depthwise_weight_, depthwise_bias_, 1}, nullptr,
                              filtered);
        record_rows_product(stream, pointwise_, buffers.work(), 0, frames,
                            Activations::packed(buffers.stream(), frames, channels), false);
    } else {
        record_rows_product(stream, pointwise_, buffers.inputs(), 0, frames,
                            Activations::packed(buffers.stream(), frames, channels), false);
    }
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const DeviceDecoderBlock& block = blocks_[i];
        // The operand holds everything the up-sampling needs, so its output may take x's place.
        const std::uint32_t front = block.up.front_frames();
        // The `front` leading rows of work are the window the up-sampling product reads ahead of
        // the first frame.
        record_snake_rows(stream, Activations::packed(buffers.stream(), length, channels), block.snake.terms,
                          SnakeWindows{.pad = front}, Activations::packed(buffers.work(), front + length, channels));
        // The length rows of rate × out values are the same packed data as length × rate rows of
        // out channels, which is how x is read after the length update.
        record_rows_product(stream, block.up, buffers.work(), 0, length,
                            Activations::packed(buffers.stream(), length, block.rate * block.out), false);
        length *= block.rate;
        channels = block.out;
        const Activations x = Activations::packed(buffers.stream(), length, channels);
        if (block.noise) {
            // The projection of x goes to work, and the injection reads block i's noise region
            // from inputs at noise_offset.
            const Activations h = Activations::packed(buffers.work(), length, channels);
            LinearInput input;
            input.x = x;
            LinearOutput output;
            output.y = h;
            record_linear(stream, *block.noise, input, output);
            record_noise_injection(stream, x, Activations::packed(buffers.inputs(), length, 1, noise_offset(i, frames)), h);
        }
        record_residual_units(stream, blocks_[i].units, x, buffers);
    }
    // The samples, length = frames × samples_per_frame() of them, end in the work buffer, one per
    // row.
    record_snake_tail(stream, Activations::packed(buffers.stream(), length, channels), snake_out_.terms, last_weight_,
                      last_bias_, Activations::packed(buffers.work(), length, 1));
}

}  // namespace tessalin::vulkan
