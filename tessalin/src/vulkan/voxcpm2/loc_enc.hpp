#pragma once

// The patch encoder on the device, with the model's projection to the language models' width:
// each patch of P frames becomes the sequence [special token, in_proj of its frames], the encoder
// stack runs over every sequence without a causal mask, and the output at the special token goes,
// through the stack's final norm, into enc_to_lm_proj. The special token rows are written once
// into a token buffer kept between calls; each call writes the frame rows.

#include <cstdint>

#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "voxcpm2/model/loc_enc.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/minicpm4/layers.hpp"
#include "vulkan/minicpm4/minicpm_model.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

class DeviceLocEnc {
public:
    DeviceLocEnc() = default;  // no encoder: what create() fills
    // `encoder` is the model's feat_encoder, `to_lm` its enc_to_lm_proj.
    static Result<DeviceLocEnc> create(const VoxCpmLocEnc& encoder, const Linear& to_lm, const DeviceWeights& weights,
                                       std::uint32_t patch_size);

    // patches [count * P, D] (each patch's frames in time order, plain row stride) -> out
    // [count, width of enc_to_lm_proj]: enc_to_lm_proj of each patch's encoded summary.
    Result<void> forward(CommandStream& stream, const Activations& patches, std::uint32_t count,
                         const Activations& out);

private:
    Result<void> reserve(CommandStream& stream, std::uint32_t count);

    DeviceMiniCpm stack_;
    DeviceLinear in_proj_;
    DeviceLinear to_lm_;
    WeightMatrix special_token_;
    std::uint32_t patch_size_ = 0;
    std::uint32_t width_ = 0;           // the encoder's, E
    std::uint32_t token_sequences_ = 0;  // sequences of the token buffer with their special token
    WorkBuffer tokens_;  // [sequences * (P + 1), E]
    WorkBuffer stream_;  // the stack's residual stream, of the same shape
    WorkBuffer pairs_;   // the special token's rows, for its write
};

}  // namespace tessalin::vulkan
