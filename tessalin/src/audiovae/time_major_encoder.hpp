#pragma once

// The encoder run with its activations time-major, [B, T, C], on the CPU in f32 or bfloat16, as
// the decoder's time-major pass runs (time_major_decoder.hpp).
//
// In this layout every convolution is a matrix product. The first one (one input channel, kernel
// K) multiplies rows of the K samples up to each frame. A down-sampling convolution (kernel 2r,
// stride r, causal) sees the activation as [B, T/r, r*C], one row per group of r frames: output
// frame q is row q of [group q, group q-1] (the Snake before it written straight into that
// operand) times a weight [2r*C, 2C]. The residual units are the decoder's (time_major_units.hpp),
// and so is the pending bias: the first convolution's, the down-samplings' and the point-wise
// convolutions' biases go into the next Snake's shift. The last convolution (kernel K) multiplies
// rows of the K frames up to each output frame.

#include <cstdint>
#include <memory>

#include <torch/types.h>

#include "audiovae/activation_buffers.hpp"
#include "audiovae/derived_weights.hpp"

namespace tessalin {

class CausalEncoder;
struct TimeMajorEncoderWeights;

class TimeMajorEncoder {
public:
    // `buffers` hold the activations between calls (shared with the decoder's pass).
    explicit TimeMajorEncoder(std::shared_ptr<ActivationBuffers> buffers);
    ~TimeMajorEncoder();

    // Whether the path takes `encoder` on `waveform` [B, 1, T]: the CPU, f32 or bfloat16 (the
    // encoder's own type), T > 0 a multiple of the product of the rates, depthwise residual units,
    // causal down-sampling with kernel 2r, and causal first and last convolutions.
    static bool applies(const CausalEncoder& encoder, const torch::Tensor& waveform);

    // CausalEncoder::forward on this path: [B, latent_dim, T / product of the rates] in the
    // encoder's type. `applies` must hold.
    torch::Tensor forward(const CausalEncoder& encoder, const torch::Tensor& waveform) const;

private:
    std::shared_ptr<const TimeMajorEncoderWeights> weights(const CausalEncoder& encoder) const;

    DerivedWeights<TimeMajorEncoderWeights> derived_;
    std::shared_ptr<ActivationBuffers> buffers_;
};

}  // namespace tessalin
