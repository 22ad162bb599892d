#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "audio/audio_source.hpp"
#include "tokenizer/text_tokenizer.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/wrapper/device_model_load.hpp"
#include "voxcpm2/wrapper/device_selection.hpp"
#include "voxcpm2/wrapper/generate_request.hpp"
#include "voxcpm2/wrapper/model_backend.hpp"
#include "voxcpm2/wrapper/progress.hpp"

namespace tessalin {

class VoxCpm2Model;

namespace parallel {
class ComputeThreads;
}

// The loaded model: the tree (it keeps its configuration and the shapes of every parameter), the
// backend that holds the weights and runs the model's passes on its device (ModelBackend), the
// text tokenizer and the compute threads its CPU loops run on (bound to the calling thread by every
// entry point below). Owns all four; holds nothing of the directory it came from.
class VoxCpm2Wrapper {
public:
    // Loads a model directory: config.json, tokenizer.json, the tree, model.safetensors (else
    // model.pth, else model.pt) and the optional audiovae.safetensors (else audiovae.pth).
    // The device follows SONAREL_DEVICE and the compute type SONAREL_DTYPE, both read here (see
    // select_device); the device chosen, the GPUs passed over and a fall-back to the CPU (a
    // device chosen by default that cannot take the model) are lines to `lines`. Progress runs
    // from 0.03 to exactly 1.0 (from the start again after a fall-back). A setting's error is
    // its own answer; every other failure carries the context line
    // "loading VoxCPM2 checkpoint from <dir>"; nothing is kept after a failure.
    static std::expected<VoxCpm2Wrapper, ContextError> load(const std::filesystem::path& dir,
                                                            ProgressCallback progress = {},
                                                            DiagnosticLines lines = {});
    // The same among the Vulkan devices of a given survey (load surveys this machine's, unless
    // SONAREL_DEVICE=cpu), whose factory_for starts a load onto one of them.
    static std::expected<VoxCpm2Wrapper, ContextError> load_among(const std::filesystem::path& dir,
                                                                  const DeviceSurvey& survey,
                                                                  ProgressCallback progress = {},
                                                                  DiagnosticLines lines = {});
    // The same onto a given device: the CPU (`factory` unused), or a device that keeps its
    // weights in its own memory, whose load `factory` starts once the tree is built on the meta
    // device. The weights then go to that load, each a range at a time, and no parameter nor
    // rotary table is ever whole on the host; a failure drops the device's load.
    static std::expected<VoxCpm2Wrapper, ContextError> load_onto(const std::filesystem::path& dir,
                                                                 const ComputeDevice& device,
                                                                 const DeviceModelFactory& factory,
                                                                 ProgressCallback progress = {});

    VoxCpm2Model& model() { return *model_; }
    const VoxCpm2Model& model() const { return *model_; }
    const TextTokenizer& tokenizer() const { return tokenizer_; }
    // The device and element type the model runs in.
    const ComputeDevice& device() const { return backend_->device(); }
    // Where the model's inputs and prompt patches are made (see ModelBackend::input_device).
    ComputeDevice input_device() const { return backend_->input_device(); }
    // The model's passes on its device.
    const ModelBackend& backend() const { return *backend_; }
    // The threads of the model's CPU loops, for callers that run its modules directly (bind them
    // with a CpuComputeScope).
    parallel::ComputeThreads* compute_threads() const { return compute_threads_.get(); }

    // Speech for `text` at the output sample rate. A batch limit above 1 with no voice prompt
    // or a reference voice cuts the text into sentences and generates them several at a time
    // with one shared reference voice; otherwise the whole text is one sequence. Writes the
    // "[profile] generate: ..." line under VOXCPM_PROFILE (single sequence only).
    Result<std::vector<float>> generate(std::string_view text, GenerateRequest request) const;

    // The inputs of one sequence: optional reference span, the text (after the prompt's text)
    // with its end token, optional prompt audio.
    Result<ModelInputs> build_inputs(std::string_view text, const GenerationPrompt& prompt) const;

    // Audio as latent patches [n, P, F] on input_device(): mono at the encoder rate, zeros added
    // before (front_pad) or after the audio up to whole patches, then the VAE encoder. A clip
    // (a file, or a file's bytes) whose audio, its codec's priming and padding aside, runs
    // longer than `max_prompt_seconds` at its own rate is refused (its encoding would take
    // gigabytes), with a length shown over the limit (a lower bound where the file states no
    // length that long); its decoding stops just past that, so a long one costs no more to
    // refuse. Samples (audio the pipeline made itself, bounded by the steps that made it) are
    // encoded whole. Audio holding NaN or infinite samples is refused before it is resampled or
    // encoded.
    Result<torch::Tensor> encode_prompt_audio(const AudioSource& source, bool front_pad) const;

    // Samples of one sequence's latents [1, F, frames]; none for no frames. Latents that are not
    // finite numbers (a damaged checkpoint) are an error, not audio.
    Result<std::vector<float>> decode_latents(const torch::Tensor& latents) const;

    // A prompt of `positions` plus the `steps` positions a generation can add (max_steps, or
    // fewer under VOXCPM_FORCE_LEN) must fit the rotary tables; the error names `shorten` as
    // what to shorten.
    Result<void> check_prompt_positions(std::uint64_t positions, std::uint64_t steps,
                                        std::string_view shorten = "reference clip or text") const;

    std::int64_t patch_size() const;           // P
    std::int64_t latent_feature_size() const;  // F: the VAE block's latent_dim, 64 without one
    std::uint32_t output_sample_rate() const;  // every generated sample's rate
    std::uint32_t encoder_sample_rate() const;  // the rate conditioning audio is brought to

    static constexpr double max_prompt_seconds = 60.0;

private:
    // load_onto, saying in `device_failed` (when given) whether a failure was the device's own.
    static std::expected<VoxCpm2Wrapper, ContextError> load_attempt(const std::filesystem::path& dir,
                                                                    const ComputeDevice& device,
                                                                    const DeviceModelFactory& factory,
                                                                    ProgressCallback progress, bool* device_failed);

    VoxCpm2Wrapper(std::shared_ptr<VoxCpm2Model> model, std::unique_ptr<ModelBackend> backend, TextTokenizer tokenizer,
                   std::shared_ptr<parallel::ComputeThreads> compute_threads)
        : model_(std::move(model)),
          backend_(std::move(backend)),
          tokenizer_(std::move(tokenizer)),
          compute_threads_(std::move(compute_threads)) {}

    std::shared_ptr<VoxCpm2Model> model_;
    std::unique_ptr<ModelBackend> backend_;
    TextTokenizer tokenizer_;
    std::shared_ptr<parallel::ComputeThreads> compute_threads_;
};

}  // namespace tessalin
