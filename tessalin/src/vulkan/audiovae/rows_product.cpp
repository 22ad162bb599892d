/*
 * Turns the model's causal convolutions and up-sampling transposed convolutions into RowsProduct
 * weights, and records each product as one linear pass. Where the stored layout is not already
 * [out, taps * in], a gather kernel writes a derived matrix, and the stored tensor is noted for
 * release at the next settle. record_rows_product describes the operand as overlapping rows
 * through its row stride, so windows are never copied.
 */
#include "vulkan/audiovae/rows_product.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/weight_gather.hpp"

namespace tessalin::vulkan {

namespace {

std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

std::optional<WeightVector> bias_of(const torch::Tensor& bias, const DeviceWeights& weights) {
    // Without a bias, the product's epilogue adds nothing.
    if (!bias.defined()) return std::nullopt;
    return weights.vector(bias);
}

// A derived matrix [rows, cols] filled from `source` by `map`, which replaces `stored`.
Result<WeightMatrix> gathered(CommandStream& stream, DerivedDeviceWeights& derived, const torch::Tensor& stored,
                              const WeightMatrix& source, std::uint32_t rows, std::uint32_t cols,
                              const GatherMap& map) {
    auto made = derived.reserve(stream.device(), rows, cols, source.type);
    if (!made) return std::unexpected(std::move(made.error()));
    record_weight_gather(stream, source, map, *made);
    // The stored tensor is freed only at the next settle, after the recorded gather has read it.
    derived.release_after(stored);
    return made;
}

}  // namespace

Result<RowsProduct> rows_product(CommandStream& stream, const CausalConv1d& conv, const DeviceWeights& weights,
                                 DerivedDeviceWeights& derived) {
    const Conv1dShape& shape = conv.conv->shape;
    RowsProduct product;
    product.in = u32(shape.in_channels);
    product.out = u32(shape.out_channels);
    product.taps = u32(shape.kernel_size);
    product.stride = u32(shape.stride);
    product.bias = bias_of(conv.conv->bias, weights);
    const WeightMatrix& stored = weights.matrix(conv.conv->weight);
    // With one tap or one input channel, [O, I, K] already has the same memory order as [O, K, I].
    if (product.taps == 1 || product.in == 1) {
        product.weight = stored;
        return product;
    }
    // [O, I, K] -> [O, K, I]: destination column k I + i is source element o I K + i K + k.
    const GatherMap taps_outermost{.base = 0,
                                   .row_split = 1,
                                   .row_hi = std::int64_t{product.in} * product.taps,
                                   .col_split = product.in,
                                   .col_hi = 1,
                                   .col_lo = product.taps};
    // Example with in 2 and taps 3: destination column 4 (k 2, i 0) of row o comes from source
    // element 6 o + 2.
    auto weight =
        gathered(stream, derived, conv.conv->weight, stored, product.out, product.taps * product.in, taps_outermost);
    if (!weight) return std::unexpected(std::move(weight.error()));
    product.weight = std::move(*weight);
    return product;
}

Result<RowsProduct> up_sampling_product(CommandStream& stream, const CausalTransposeConv1d& up,
                                        const DeviceWeights& weights, DerivedDeviceWeights& derived) {
    const ConvTranspose1d& conv = *up.conv;
    // Each output row reads kernel / stride input frames; for example, kernel 16 and stride 8 give
    // 2 taps.
    const std::uint32_t stride = u32(conv.stride);
    const std::uint32_t taps = u32(conv.kernel_size / conv.stride);
    const std::uint32_t in = u32(conv.in_channels);
    const std::uint32_t out = u32(conv.out_channels);
    const std::int64_t kernel = conv.kernel_size;
    RowsProduct product;
    product.in = in;
    // One row holds the channels of all stride output frames, so its width is stride times the
    // output channels.
    product.out = stride * out;
    product.taps = taps;
    // Each row starts one input frame after the previous one, so consecutive rows share taps - 1
    // frames.
    product.stride = 1;
    // Row r out + co, column j in + ci (frame q - (taps - 1 - j)) meets tap r + (taps - 1 - j) s of
    // the stored [in, out, kernel]: element ci out kernel + co kernel + r + (taps - 1 - j) s.
    const GatherMap phases{.base = std::int64_t{taps - 1} * stride,
                           .row_split = out,
                           .row_hi = 1,
                           .row_lo = kernel,
                           .col_split = in,
                           .col_hi = -std::int64_t{stride},
                           .col_lo = std::int64_t{out} * kernel};
    // With stride 2, kernel 4 and one channel each way, row r column j reads tap r + (1 - j) 2.
    // Row 0 takes taps 2 and 0, and row 1 takes taps 3 and 1, so the newest frame meets the
    // smallest tap.
    auto weight = gathered(stream, derived, conv.weight, weights.matrix(conv.weight), product.out, taps * in, phases);
    if (!weight) return std::unexpected(std::move(weight.error()));
    product.weight = std::move(*weight);
    if (conv.bias.defined()) {
        // The bias of channel co for every phase: column r out + co is element co.
        const GatherMap repeated{.col_split = out, .col_lo = 1};
        auto bias =
            gathered(stream, derived, conv.bias, as_matrix(weights.vector(conv.bias)), 1, product.out, repeated);
        if (!bias) return std::unexpected(std::move(bias.error()));
        // The derived matrix has a single row of stride * out elements; the view of its first part
        // serves as the bias vector.
        product.bias = WeightVector{bias->parts.front().view, product.out, bias->type};
    }
    return product;
}

void record_rows_product(CommandStream& stream, const RowsProduct& product, const BufferView& operand,
                         std::uint64_t offset, std::uint32_t rows, const Activations& y, bool accumulate) {
    LinearInput input;
    // Each operand row is taps * in elements wide but starts stride * in elements after the
    // previous one. For example, 7 taps at stride 1 share 6 frames between neighbouring rows.
    input.x = Activations{operand, offset, rows, product.taps * product.in, product.stride * product.in, 0, 0};
    LinearOutput output;
    output.y = y;
    output.y.rows = rows;
    output.bias = product.bias;
    // Setting y as its own residual makes the product add onto what y already holds.
    if (accumulate) output.residual = output.y;
    record_linear(stream, product.weight, input, output);
}

}  // namespace tessalin::vulkan
