#pragma once

// The decoder run with its activations time-major, [B, T, C], on the CPU in f32 or bfloat16.
//
// In this layout an up-sampling transposed convolution (kernel m*s, stride s, causal trim) is
// one matrix product: output frames q*s .. q*s + s-1 are row q of [x_q, x_{q-1}, ..,
// x_{q-m+1}] times a weight [m*Ci, s*Co], and the product's [L, s*Co] rows already are the
// [L*s, Co] output. A residual unit is one fused pass (Snake, the dilated depthwise
// convolution, Snake) and one matrix product added in place onto its input (time_major_units.hpp).
// The biases of the up-sampling and the point-wise convolutions are not added to the activation:
// they accumulate into a pending per-channel bias that the next Snake folds into its shift, so
// each unit touches the activation twice. Two buffers serve every stage of a call.

#include <cstdint>
#include <functional>
#include <memory>

#include <torch/types.h>

#include "audiovae/activation_buffers.hpp"
#include "audiovae/derived_weights.hpp"

namespace tessalin {

class CausalDecoder;
struct TimeMajorWeights;

// The stages a forward reports to its observer as each one ends, with the block's index (0
// for the first convolution and the tail).
enum class TimeMajorStage { first_conv, up_sampling, residual_units, tail };
using TimeMajorObserver = std::function<void(TimeMajorStage stage, std::size_t block)>;

class TimeMajorDecoder {
public:
    // `buffers` hold the activations between calls (shared with the encoder's pass).
    explicit TimeMajorDecoder(std::shared_ptr<ActivationBuffers> buffers);
    ~TimeMajorDecoder();

    // Whether the path takes `decoder` on `latents` [B, D, T]: the CPU, f32 or bfloat16 (the
    // decoder's own type), T > 0, depthwise residual units and causal up-sampling.
    static bool applies(const CausalDecoder& decoder, const torch::Tensor& latents);

    // CausalDecoder::forward on this path; `applies` must hold. `observer`, when set, is told
    // as each stage ends (to time them).
    torch::Tensor forward(const CausalDecoder& decoder, const torch::Tensor& latents, const torch::Tensor& bin,
                          const TimeMajorObserver& observer = {}) const;

private:
    // The decoder's weights rearranged for this path, derived on first use and again whenever
    // a parameter has been replaced or written since (its storage or version counter changed).
    std::shared_ptr<const TimeMajorWeights> weights(const CausalDecoder& decoder) const;

    DerivedWeights<TimeMajorWeights> derived_;
    std::shared_ptr<ActivationBuffers> buffers_;
};

}  // namespace tessalin
