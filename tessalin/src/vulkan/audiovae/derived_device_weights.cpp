/*
 * Reserves derived matrices keyed by meta-device tensors, and frees the noted stored parameters
 * once the recorded derivations have run.
 */
#include "vulkan/audiovae/derived_device_weights.hpp"

namespace tessalin::vulkan {

Result<WeightMatrix> DerivedDeviceWeights::reserve(Device& device, std::uint32_t rows, std::uint32_t cols,
                                                   ElementType type) {
    torch::Tensor key = torch::empty({rows, cols}, torch::TensorOptions().device(torch::kMeta));
    if (auto reserved = weights_.reserve(device, key, type); !reserved) return std::unexpected(reserved.error());
    keys_.push_back(key);
    return weights_.matrix(key);
}

Result<void> DerivedDeviceWeights::settle(CommandStream& stream) {
    // Stored parameters are released only after the wait, because the recorded gathers may still
    // read them.
    if (auto done = stream.wait(); !done) return done;
    for (const torch::Tensor& param : released_) stored_->release(param);
    released_.clear();
    return {};
}

}  // namespace tessalin::vulkan
