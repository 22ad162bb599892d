#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "tokenizer/text_tokenizer.hpp"
#include "voxcpm2/wrapper/progress.hpp"

namespace tessalin {

class VoxCpm2Model;

// The loaded model: the tree with its weights applied (it keeps its configuration), the text
// tokenizer and the device every tensor of the tree lives on. Owns all three; holds nothing of
// the directory it came from.
class VoxCpm2Wrapper {
public:
    // Loads a model directory: config.json, tokenizer.json, the tree, model.safetensors (else
    // model.pth, else model.pt) and the optional audiovae.safetensors (else audiovae.pth).
    // The compute type follows SONAREL_DTYPE, read here (see ComputeDevice::from_setting).
    // Progress runs from 0.03 to exactly 1.0. Every failure carries the context line
    // "loading VoxCPM2 checkpoint from <dir>"; nothing is kept after a failure.
    static std::expected<VoxCpm2Wrapper, ContextError> load(const std::filesystem::path& dir,
                                                            ProgressCallback progress = {});

    VoxCpm2Model& model() { return *model_; }
    const VoxCpm2Model& model() const { return *model_; }
    const TextTokenizer& tokenizer() const { return tokenizer_; }
    const ComputeDevice& device() const { return device_; }

private:
    VoxCpm2Wrapper(std::shared_ptr<VoxCpm2Model> model, TextTokenizer tokenizer, ComputeDevice device)
        : model_(std::move(model)), tokenizer_(std::move(tokenizer)), device_(device) {}

    std::shared_ptr<VoxCpm2Model> model_;
    TextTokenizer tokenizer_;
    ComputeDevice device_;
};

}  // namespace tessalin
