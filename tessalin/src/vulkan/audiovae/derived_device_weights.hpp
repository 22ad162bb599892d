#pragma once

// The weights the audio VAE's passes derive on the device from the stored ones (a convolution's
// weight rearranged for its products, a bias repeated per phase): a DeviceWeights of their own,
// each keyed by a tensor of its shape on the meta device, so that they are split into parts and
// rounded as the stored weights are. The stored parameters they replace (and those no pass reads)
// are freed as the derivations are waited for, a block at a time, so that the next block's take
// their room and the model ends up holding each weight once.

#include <cstdint>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

class DerivedDeviceWeights {
public:
    // `stored` holds the weights derived from; it outlives this object.
    explicit DerivedDeviceWeights(DeviceWeights& stored) : stored_(&stored) {}

    // Room for a derived matrix [rows, cols] of `type`; its bytes come from the kernels.
    Result<WeightMatrix> reserve(Device& device, std::uint32_t rows, std::uint32_t cols, ElementType type);

    // Notes that `stored` is read no more once the derivations are done.
    void release_after(const torch::Tensor& stored) { released_.push_back(stored); }
    // Waits for the derivations recorded on `stream` so far and frees the stored parameters noted,
    // so that the next derivations may take their room.
    Result<void> settle(CommandStream& stream);

    std::uint64_t bytes() const { return weights_.bytes(); }

private:
    DeviceWeights* stored_;
    DeviceWeights weights_;
    std::vector<torch::Tensor> keys_;
    std::vector<torch::Tensor> released_;
};

}  // namespace tessalin::vulkan
