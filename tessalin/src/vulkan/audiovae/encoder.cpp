/*
 * Builds the encoder's device products and Snakes from the model's layers, sizes the buffers for a
 * waveform length, and records the pass. prepare settles the derived weights after each block, so
 * that the stored weights a block replaced are freed before the next block reserves its own.
 * record moves each stage between the two buffers: the stream buffer holds the activation, the
 * Snake writes the down-sampling operand into the work buffer, and the product writes back into
 * the stream buffer. fc_mu's output ends up at the front of the work buffer. sizes follows
 * record's lengths and channels stage by stage.
 */
#include "vulkan/audiovae/encoder.hpp"

#include <algorithm>

#include "vulkan/kernels/snake_rows.hpp"

namespace tessalin::vulkan {

Result<DeviceEncoder> DeviceEncoder::prepare(CommandStream& stream, const AudioVae& vae, const DeviceWeights& weights,
                                             DerivedDeviceWeights& derived) {
    const CausalEncoder& encoder = *vae.encoder;
    DeviceEncoder made;
    auto first = rows_product(stream, *encoder.first, weights, derived);
    if (!first) return std::unexpected(std::move(first.error()));
    made.first_ = std::move(*first);
    for (std::size_t i = 0; i < encoder.blocks->size(); ++i) {
        const CausalEncoderBlock& source = encoder.block(i);
        DeviceEncoderBlock block;
        auto units = prepare_residual_units(stream, *source.res1, *source.res2, *source.res3, weights, derived);
        if (!units) return std::unexpected(std::move(units.error()));
        block.units = std::move(*units);
        auto snake = prepare_snake(stream, *source.snake, weights);
        if (!snake) return std::unexpected(std::move(snake.error()));
        block.snake = std::move(*snake);
        auto down = rows_product(stream, *source.down, weights, derived);
        if (!down) return std::unexpected(std::move(down.error()));
        block.down = std::move(*down);
        // The down-sampling's stride is the factor the frame count is divided by, and its input
        // channels are the block's channels.
        block.rate = block.down.stride;
        block.channels = block.down.in;
        made.blocks_.push_back(std::move(block));
        // Waiting here frees this block's replaced stored weights before the next block reserves
        // room for its own.
        if (auto settled = derived.settle(stream); !settled) return std::unexpected(std::move(settled.error()));
    }
    auto fc_mu = rows_product(stream, *encoder.fc_mu, weights, derived);
    if (!fc_mu) return std::unexpected(std::move(fc_mu.error()));
    made.fc_mu_ = std::move(*fc_mu);
    // The log-variance head is not run (encode returns the mean).
    derived.release_after(encoder.fc_logvar->conv->weight);
    if (encoder.fc_logvar->conv->bias.defined()) derived.release_after(encoder.fc_logvar->conv->bias);
    return made;
}

// Product of the block rates. For example, rates 2, 4 and 8 give 64 samples per latent frame.
std::uint64_t DeviceEncoder::hop() const {
    std::uint64_t hop = 1;
    for (const DeviceEncoderBlock& block : blocks_) hop *= block.rate;
    return hop;
}

WorkSizes DeviceEncoder::sizes(std::uint64_t samples) const {
    WorkSizes sizes;
    const std::uint64_t last_front = fc_mu_.front_frames();
    std::uint64_t length = samples;
    std::uint64_t channels = first_.out;
    // With no blocks, the first product writes straight into fc_mu's operand, so that stage needs
    // room for fc_mu's front frames too.
    sizes.stream = (length + (blocks_.empty() ? last_front : 0)) * channels;
    for (const DeviceEncoderBlock& block : blocks_) {
        sizes.work = std::max(sizes.work, residual_units_work(block.units, length, channels));
        sizes.inner = std::max(sizes.inner, residual_units_inner(block.units, length, channels));
        // The down-sampling operand the Snake writes into the work buffer: its front zero frames
        // plus the block's frames.
        sizes.work = std::max(sizes.work, (block.down.front_frames() + length) * channels);
        // The division is exact while samples is a multiple of the hop, which sizes takes as
        // given.
        length /= block.rate;
        channels = block.down.out;
        // Each stage is counted with fc_mu's front frames, which is an upper bound for the stages
        // that do not need them.
        sizes.stream = std::max(sizes.stream, (length + last_front) * channels);
    }
    sizes.work = std::max(sizes.work, length * fc_mu_.out);
    sizes.inputs = front_samples() + samples;
    sizes.outputs = length * fc_mu_.out;
    return sizes;
}

void DeviceEncoder::record(CommandStream& stream, const WorkBuffers& buffers, std::uint32_t samples) const {
    // The input of fc_mu holds its causal zero frames in front.
    const std::uint32_t last_front = fc_mu_.front_frames();
    std::uint32_t length = samples;
    std::uint32_t channels = first_.out;
    // Only the stage that feeds fc_mu starts last_front frames into the stream buffer; every other
    // stage starts at element 0.
    const auto stage_offset = [&](bool last) { return last ? std::uint64_t{last_front} * channels : 0; };
    record_rows_product(stream, first_, buffers.inputs(), 0, length,
                        Activations::packed(buffers.stream(), length, channels, stage_offset(blocks_.empty())), false);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const DeviceEncoderBlock& block = blocks_[i];
        const Activations x = Activations::packed(buffers.stream(), length, channels);
        record_residual_units(stream, block.units, x, buffers);
        const std::uint32_t front = block.down.front_frames();
        // The Snake writes front zero frames and then the length frames into the work buffer, so
        // the down-sampling rows (2r frames, r apart) read them in place. For example, rate 2
        // gives taps 4 and front 2.
        record_snake_rows(stream, x, block.snake.terms, SnakeWindows{.pad = front},
                          Activations::packed(buffers.work(), front + length, channels));
        // The operand holds everything the down-sampling needs, so its output may take x's place.
        length /= block.rate;
        channels = block.down.out;
        // The down-sampling reads the work buffer from offset 0, which includes the Snake's front
        // zeros.
        record_rows_product(stream, block.down, buffers.work(), 0, length,
                            Activations::packed(buffers.stream(), length, channels, stage_offset(i + 1 == blocks_.size())),
                            false);
    }
    // Earlier stages wrote from offset 0 of the stream buffer, so fc_mu's causal front frames must
    // be zeroed again here.
    if (last_front > 0) stream.fill(buffers.stream().slice(0, std::uint64_t{last_front} * channels * sizeof(float)));
    // The latent mean lands at the front of the work buffer, where run reads it back.
    record_rows_product(stream, fc_mu_, buffers.stream(), 0, length, Activations::packed(buffers.work(), length, fc_mu_.out),
                        false);
}

}  // namespace tessalin::vulkan
