/*
 * Declares the ModelBackend used on the CPU. It holds the model tree and its device, and hands
 * each call to the tree's modules.
 */
#pragma once

// The CPU's ModelBackend: the model tree's own torch modules, in the tree's element type.

#include <memory>

#include "voxcpm2/wrapper/model_backend.hpp"

namespace tessalin {

class VoxCpm2Model;

class CpuModelBackend final : public ModelBackend {
public:
    CpuModelBackend(std::shared_ptr<const VoxCpm2Model> model, const ComputeDevice& device)
        : model_(std::move(model)), device_(device) {}

    const ComputeDevice& device() const override { return device_; }
    // Returns the same device as device(), so inputs are built directly where the model runs.
    ComputeDevice input_device() const override { return device_; }
    Result<GenerateOutput> generate(const ModelInputs& inputs, const GenerateSettings& settings, const CancelPoller& cancel,
                                    ProgressTracker* progress,
                                    std::optional<std::vector<std::uint64_t>> prefill_lengths) const override;
    Result<torch::Tensor> encode_audio(std::vector<float> samples) const override;
    Result<std::vector<float>> decode_latents(const torch::Tensor& latents) const override;

private:
    // A pointer to a const tree that keeps it alive for as long as the backend exists.
    std::shared_ptr<const VoxCpm2Model> model_;
    ComputeDevice device_;
};

}  // namespace tessalin
