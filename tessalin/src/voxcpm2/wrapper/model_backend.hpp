#pragma once

// The device work of a loaded model behind one interface, so that the driver, the input builder
// and the host's part of prompt audio serve every device: a generation, the audio VAE's encoding
// of prompt audio and its decoding of latents, and the device the model runs on. The CPU's
// backend runs the tree's own torch modules (CpuModelBackend); a device's keeps the weights in its
// own memory and takes its inputs as host tensors (CPU, float32).

#include <cstdint>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "voxcpm2/model/generate.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/wrapper/progress_tracker.hpp"

namespace tessalin {

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // The device and element type the model runs in (its name is the ready line's).
    virtual const ComputeDevice& device() const = 0;
    // Where the host makes the model's inputs and prompt patches: the model's own device and type
    // on the CPU, host float32 for a device that keeps its own memory.
    virtual ComputeDevice input_device() const = 0;

    // One generation over inputs on input_device() (see VoxCpm2Model::generate). It fails before
    // any of its work when its keys and values need more memory than the device has.
    virtual Result<GenerateOutput> generate(const ModelInputs& inputs, const GenerateSettings& settings,
                                            const CancelPoller& cancel, ProgressTracker* progress,
                                            std::optional<std::vector<std::uint64_t>> prefill_lengths) const = 0;

    // The latent patches [n, P, F], on input_device(), of mono samples at the encoder's rate that
    // fill a whole number n of patches.
    virtual Result<torch::Tensor> encode_audio(std::vector<float> samples) const = 0;

    // The samples of one sequence's latents [1, F, frames] (frames > 0, every value finite).
    virtual Result<std::vector<float>> decode_latents(const torch::Tensor& latents) const = 0;

    // Whether the device failed during a call (it was lost, or its memory ran out): that call
    // failed with the device's message, and the backend can run nothing more. The CPU's never is.
    virtual bool lost() const { return false; }
};

}  // namespace tessalin
