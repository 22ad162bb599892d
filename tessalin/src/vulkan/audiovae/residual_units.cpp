/*
 * Prepares a block's three residual units from the model's layers and records them in turn, in
 * place, on x. A depthwise unit reads its stored conv1 weight and bias directly. A dense unit
 * turns conv1 into a row product over dilated windows that are written out in full. The work and
 * inner buffer sizes are derived from the first unit's kind alone, so all three units are taken to
 * be of the same kind.
 */
#include "vulkan/audiovae/residual_units.hpp"

#include "vulkan/kernels/snake_rows.hpp"

namespace tessalin::vulkan {

namespace {

// Kernel width of each unit's conv1; it fixes the size of the windows operand and the causal
// padding.
constexpr std::uint32_t kUnitTaps = 7;

Result<DeviceResidualUnit> prepare_unit(CommandStream& stream, const CausalResidualUnit& source,
                                        const DeviceWeights& weights, DerivedDeviceWeights& derived) {
    const Conv1d& conv1 = *source.conv1->conv;
    DeviceResidualUnit unit;
    unit.dilation = static_cast<std::uint32_t>(conv1.shape.dilation);
    // The model builds its units with kernel 7, dilations 1, 3 and 9, and groups of one channel
    // (depthwise) or of all (dense).
    unit.depthwise = conv1.shape.groups != 1;
    auto snake1 = prepare_snake(stream, *source.snake1, weights);
    if (!snake1) return std::unexpected(std::move(snake1.error()));
    auto snake2 = prepare_snake(stream, *source.snake2, weights);
    if (!snake2) return std::unexpected(std::move(snake2.error()));
    unit.snake1 = std::move(*snake1);
    unit.snake2 = std::move(*snake2);
    if (unit.depthwise) {
        unit.depthwise_weight = weights.matrix(conv1.weight);
        unit.depthwise_bias = weights.vector(conv1.bias);
    } else {
        // The dilated windows are written out, one operand row of seven frames per frame.
        auto dense = rows_product(stream, *source.conv1, weights, derived);
        if (!dense) return std::unexpected(std::move(dense.error()));
        unit.dense = std::move(*dense);
        // The windows are packed as one row of seven frames per frame, so each operand row starts
        // taps frames after the previous one and rows do not overlap.
        unit.dense.stride = unit.dense.taps;
    }
    auto pointwise = rows_product(stream, *source.conv2, weights, derived);
    if (!pointwise) return std::unexpected(std::move(pointwise.error()));
    unit.pointwise = std::move(*pointwise);
    return unit;
}

}  // namespace

Result<DeviceResidualUnits> prepare_residual_units(CommandStream& stream, const CausalResidualUnit& res1,
                                                   const CausalResidualUnit& res2, const CausalResidualUnit& res3,
                                                   const DeviceWeights& weights, DerivedDeviceWeights& derived) {
    DeviceResidualUnits units;
    const std::array<const CausalResidualUnit*, 3> sources{&res1, &res2, &res3};
    for (std::size_t u = 0; u < units.size(); ++u) {
        auto unit = prepare_unit(stream, *sources[u], weights, derived);
        if (!unit) return std::unexpected(std::move(unit.error()));
        units[u] = std::move(*unit);
    }
    return units;
}

std::uint64_t residual_units_work(const DeviceResidualUnits& units, std::uint64_t frames, std::uint64_t channels) {
    // A dense unit needs the windows [frames, 7 C]; for example, 100 frames of 64 channels take
    // 44800 elements. A depthwise unit needs only [frames, C].
    return frames * channels * (units[0].depthwise ? 1 : kUnitTaps);
}

std::uint64_t residual_units_inner(const DeviceResidualUnits& units, std::uint64_t frames, std::uint64_t channels) {
    // Only dense units use the inner buffer, for conv1's output.
    return units[0].depthwise ? 0 : frames * channels;
}

void record_residual_units(CommandStream& stream, const DeviceResidualUnits& units, const Activations& x,
                           const WorkBuffers& buffers) {
    const std::uint32_t frames = x.rows;
    const std::uint32_t channels = x.cols;
    const Activations work = Activations::packed(buffers.work(), frames, channels);
    for (const DeviceResidualUnit& unit : units) {
        if (unit.depthwise) {
            // The first Snake, the dilated depthwise convolution and the second Snake are fused
            // into one pass, and its output in the work buffer is the point-wise operand.
            record_depthwise_conv(stream, x, &unit.snake1.terms,
                                  DepthwiseConv{&unit.depthwise_weight, unit.depthwise_bias, unit.dilation},
                                  &unit.snake2.terms, work);
        } else {
            const Activations windows = Activations::packed(buffers.work(), frames, kUnitTaps * channels);
            // Padding of 6 d zero frames lets frame t's window reach back to t - 6 d; with
            // dilation 9, the padding is 54 frames.
            record_snake_rows(stream, x, unit.snake1.terms,
                              SnakeWindows{.taps = kUnitTaps, .dilation = unit.dilation, .pad = (kUnitTaps - 1) * unit.dilation},
                              windows);
            const Activations inner = Activations::packed(buffers.inner(), frames, channels);
            // conv1 writes to the inner buffer because the work buffer is overwritten by snake2
            // next.
            record_rows_product(stream, unit.dense, buffers.work(), 0, frames, inner, false);
            // Default windows give a plain Snake of each element, written back into the work
            // buffer as the point-wise operand.
            record_snake_rows(stream, inner, unit.snake2.terms, SnakeWindows{}, work);
        }
        // Accumulating onto x yields the residual sum, and the next unit reads the updated x.
        record_rows_product(stream, unit.pointwise, buffers.work(), 0, frames, x, true);
    }
}

}  // namespace tessalin::vulkan
