#pragma once

// A convolution of the audio VAE as one product over rows of a time-major activation, as the
// CPU's time-major passes run them: row q of the operand holds `taps` consecutive frames of `in`
// channels (the oldest first) and starts `stride` frames after row q - 1, so that the rows of a
// causal convolution overlap in the activation itself (which holds the causal zero frames in
// front) and need no copy. The weight is [out, taps * in] in that order: as stored where that is
// already its order (kernel 1, or one input channel), rearranged once on the device otherwise.
//
// An up-sampling transposed convolution (kernel m s, stride s, the causal trim) is such a
// product too: output frames q s .. q s + s - 1 are row q of the frames q - m + 1 .. q times a
// weight [s * out, m * in], so the product's rows [L, s * out] already are the interleaved
// output [L s, out].

#include <cstdint>
#include <optional>

#include "audiovae/layers.hpp"
#include "error/voxcpm_error.hpp"
#include "vulkan/audiovae/derived_device_weights.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

struct RowsProduct {
    WeightMatrix weight;  // [out, taps * in]
    std::optional<WeightVector> bias;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    std::uint32_t taps = 1;
    std::uint32_t stride = 1;

    // The zero frames the operand holds in front.
    std::uint32_t front_frames() const { return taps - stride; }
};

// A causal convolution with groups 1 and dilation 1 whose causal padding is its kernel less its
// stride (every such convolution of the VAE). A weight rearranged goes into `derived`, which
// notes that it replaces the stored one.
Result<RowsProduct> rows_product(CommandStream& stream, const CausalConv1d& conv, const DeviceWeights& weights,
                                 DerivedDeviceWeights& derived);

// A causal up-sampling convolution (kernel a multiple of its stride, trimmed by kernel - stride);
// its weight and bias are rearranged into `derived`.
Result<RowsProduct> up_sampling_product(CommandStream& stream, const CausalTransposeConv1d& up,
                                        const DeviceWeights& weights, DerivedDeviceWeights& derived);

// y = rows of the operand times the weight, plus the bias, plus y itself when `accumulate`:
// `rows` rows of the operand whose frames start at element `offset` of `operand`. The operand
// and y may be larger than one binding (record_linear binds runs of rows that fit).
void record_rows_product(CommandStream& stream, const RowsProduct& product, const BufferView& operand,
                         std::uint64_t offset, std::uint32_t rows, const Activations& y, bool accumulate);

}  // namespace tessalin::vulkan
