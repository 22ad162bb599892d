/*
 * Runs a synthesis request over the model. VoxCpm2Wrapper::generate builds a ModelDriver and takes
 * one of two paths. It runs one generation over the whole text, or it runs batches of sentence
 * rows that share one set of reference patches. The batched path needs a batch limit above one, no
 * prompt or a reference prompt, and at least two sentences. Before each generation, the driver
 * checks that the prompt positions plus the step bound fit the model's position limit. When
 * dropping the style prefix would make the prompt fit, the error names the prefix as the cause.
 * start_run_helpers makes a new cancel poller and progress tracker before the runs of a call, and
 * all of those runs share them.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <torch/types.h>

#include "audio/resample.hpp"
#include "error/guard.hpp"
#include "platform/environment.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "voxcpm2/model/loop_knobs.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/input_rows.hpp"
#include "voxcpm2/wrapper/progress_tracker.hpp"
#include "voxcpm2/wrapper/segmentation.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    // A reversed pair yields 0 rather than a negative time.
    if (to < from) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Whole seconds and the remainder convert to double separately, so large counts keep their
    // nanosecond part: 1,500,000,000 ns gives 1 + 0.5 s, or 1500 ms.
    return (static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9) * 1000.0;
}

bool takes_batched_path(const GenerateRequest& request) {
    // A missing limit, or a limit of 1, means no batching. Every other prompt kind takes the
    // single path.
    if (!request.batch_limit || *request.batch_limit <= 1) return false;
    return std::holds_alternative<GenerationPrompt::None>(request.prompt.value) ||
           std::holds_alternative<GenerationPrompt::Reference>(request.prompt.value);
}

// One driver call: the settings, the cancel poller and the progress tracker that all its
// generation runs share.
class ModelDriver {
public:
    ModelDriver(const VoxCpm2Wrapper& model, const GenerateRequest& request, std::string_view text)
        : model_(model),
          settings_{.min_steps = request.min_steps,
                    .max_steps = request.max_steps,
                    .solver_steps = request.solver_steps,
                    .guidance_scale = static_cast<double>(request.guidance_scale)},
          steps_(LoopKnobs::from_env().step_bound(request.max_steps)),
          request_(request),
          style_prefix_(text.substr(0, std::min(request.style_prefix_bytes, text.size()))) {}

    Result<std::vector<float>> single(std::string_view text) {
        // Any value of VOXCPM_PROFILE, even an empty one, turns on the timing line.
        const bool profile = platform::environment_text("VOXCPM_PROFILE").has_value();
        const auto t0 = Clock::now();
        auto inputs = model_.build_inputs(text, request_.prompt);
        if (!inputs) return std::unexpected(std::move(inputs.error()));
        start_run_helpers();
        const auto t1 = Clock::now();
        auto output = run(*inputs, std::nullopt, /*holds_style=*/true);
        if (!output) return std::unexpected(std::move(output.error()));
        const auto t2 = Clock::now();
        auto samples = decode(output->latents);
        if (!samples) return std::unexpected(std::move(samples.error()));
        const auto t3 = Clock::now();
        if (profile) {
            fmt::print(stderr, "[profile] generate: inputs={:.0f}ms ar_loop={:.0f}ms vae_decode={:.0f}ms\n",
                       milliseconds_between(t0, t1), milliseconds_between(t1, t2), milliseconds_between(t2, t3));
            std::fflush(stderr);
        }
        return samples;
    }

    Result<std::vector<float>> batched(const std::vector<std::string>& segments, std::size_t batch_limit) {
        start_run_helpers();
        std::vector<float> output;
        std::size_t next = 0;
        torch::Tensor reference;
        // With a reference clip, the clip's patches serve every batch and next stays 0, so the
        // first batch carries the style prefix.
        if (const auto* prompt = std::get_if<GenerationPrompt::Reference>(&request_.prompt.value)) {
            auto patches = model_.encode_prompt_audio(prompt->reference, /*front_pad=*/false);
            if (!patches) return std::unexpected(std::move(patches.error()));
            reference = std::move(*patches);
        } else {
            // The first sentence is generated alone; its voice becomes the reference of the rest.
            auto inputs = model_.build_inputs(segments.front(), GenerationPrompt{GenerationPrompt::None{}});
            if (!inputs) return std::unexpected(std::move(inputs.error()));
            auto first = run(*inputs, std::nullopt, /*holds_style=*/true);
            if (!first) return std::unexpected(std::move(first.error()));
            auto samples = decode(first->latents);
            if (!samples) return std::unexpected(std::move(samples.error()));
            output = std::move(*samples);
            // The first sentence's samples come out at the output rate. They must be resampled to
            // the encoder's rate before they can be encoded as the reference.
            auto at_encoder_rate = resample(output, model_.output_sample_rate(), model_.encoder_sample_rate());
            if (!at_encoder_rate) return std::unexpected(std::move(at_encoder_rate.error()));
            auto patches = model_.encode_prompt_audio(
                AudioSource::samples(model_.encoder_sample_rate(), std::move(*at_encoder_rate)), /*front_pad=*/false);
            if (!patches) return std::unexpected(std::move(patches.error()));
            reference = std::move(*patches);
            next = 1;
        }
        while (next < segments.size()) {
            // Each batch takes up to batch_limit sentences. With 7 segments, a limit of 3 and next
            // at 1, the batches hold segments 1–3 and 4–6, counting from 0.
            const std::size_t count = std::min(batch_limit, segments.size() - next);
            // Only a batch that starts at segment 0 holds the style prefix. When the first
            // sentence ran alone, no later batch holds it.
            auto samples = batch(std::span(segments).subspan(next, count), reference, /*holds_style=*/next == 0);
            if (!samples) return std::unexpected(std::move(samples.error()));
            output.insert(output.end(), samples->begin(), samples->end());
            next += count;
        }
        return output;
    }

private:
    void start_run_helpers() {
        // The poller and tracker are made new for each call, so the progress counter starts from
        // zero for each synthesis.
        cancel_ = make_cancel_poller(request_.cancel);
        const VoxCpm2Model& tree = model_.model();
        progress_ = ProgressTracker::create(tree.config.effective_audio_vae_config(), tree.config.patch_size,
                                            request_.progress);
    }

    // `holds_style`: the first row of the inputs starts with the style prefix.
    Result<GenerateOutput> run(const ModelInputs& inputs, std::optional<std::vector<std::uint64_t>> prefill_lengths,
                               bool holds_style) {
        // Dimension 1 of text_tokens is the padded sequence length, so for a batch this is the
        // length of its longest row.
        const auto positions = static_cast<std::uint64_t>(inputs.text_tokens.size(1));
        if (auto fits = model_.check_prompt_positions(positions, steps_); !fits) {
            // When the prefix is the cause, the error names it through style_name. Otherwise the
            // first check's error is returned as it is.
            if (holds_style && fits_without_style(positions, prefill_lengths))
                return std::unexpected(model_.check_prompt_positions(positions, steps_, style_name()).error());
            return std::unexpected(fits.error());
        }
        return model_.backend().generate(inputs, settings_, cancel_, progress_ ? &*progress_ : nullptr,
                                         std::move(prefill_lengths));
    }

    // Whether the inputs would fit the model's positions without the style prefix in their first
    // row: then the prefix is what makes the prompt too long.
    bool fits_without_style(std::uint64_t positions, const std::optional<std::vector<std::uint64_t>>& lengths) const {
        if (style_prefix_.empty()) return false;
        auto ids = model_.tokenizer().encode(style_prefix_);
        if (!ids) return false;
        const auto style = static_cast<std::uint64_t>(ids->size());
        // Without per-row lengths, the style's tokens come off the whole width. The result is
        // clamped at zero so the unsigned subtraction cannot wrap.
        std::uint64_t longest = positions - std::min(style, positions);
        if (lengths) {
            longest = 0;
            for (std::size_t i = 0; i < lengths->size(); ++i)
                longest = std::max(longest, (*lengths)[i] - (i == 0 ? std::min(style, (*lengths)[i]) : 0));
        }
        return model_.check_prompt_positions(longest, steps_).has_value();
    }

    // Without a voice clip the style prefix is the description of the voice itself.
    std::string_view style_name() const {
        return std::holds_alternative<GenerationPrompt::None>(request_.prompt.value) ? "voice description" : "style";
    }

    Result<std::vector<float>> decode(const torch::Tensor& latents) const { return model_.decode_latents(latents); }

    // One batch of sentence rows that share the reference patches.
    Result<std::vector<float>> batch(std::span<const std::string> segments, const torch::Tensor& reference,
                                     bool holds_style) {
        const ComputeDevice device = model_.input_device();
        const auto options = torch::TensorOptions().device(device.device).dtype(device.dtype);
        std::vector<InputRow> rows;
        std::vector<std::uint64_t> lengths;
        for (const std::string& segment : segments) {
            auto ids = model_.tokenizer().encode(segment);
            if (!ids) return std::unexpected(std::move(ids.error()));
            // Every row shares the same reference tensor and has no prompt audio. Its ids come
            // straight from the tokenizer, not from build_inputs.
            rows.push_back(input_row(*ids, reference, std::nullopt, model_.patch_size(), model_.latent_feature_size(),
                                     options));
            lengths.push_back(rows.back().length());
        }
        if (*std::max_element(lengths.begin(), lengths.end()) == 0)
            return std::unexpected(VoxCpmError::other("no text in any segment"));
        const ModelInputs inputs = upload_rows(rows, model_.patch_size(), model_.latent_feature_size(), device);
        auto output = run(inputs, lengths, holds_style);
        if (!output) return std::unexpected(std::move(output.error()));
        std::vector<float> samples;
        // Dimension 2 of the latents holds frames, padded to the longest row in the batch.
        const std::int64_t columns = output->latents.size(2);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A row's real frame count is its generated length times the patch size, capped by the
            // batch's columns. A length of 10 with a patch size of 4 gives 40 frames. Rows with no
            // frames are skipped.
            const std::int64_t frames = std::min<std::int64_t>(
                static_cast<std::int64_t>(output->lengths[i]) * model_.patch_size(), columns);
            if (frames == 0) continue;
            // Each row is decoded on its own, and its samples are appended in sentence order.
            auto row = decode(output->latents.narrow(0, static_cast<std::int64_t>(i), 1).narrow(2, 0, frames));
            if (!row) return std::unexpected(std::move(row.error()));
            samples.insert(samples.end(), row->begin(), row->end());
        }
        return samples;
    }

    const VoxCpm2Wrapper& model_;
    GenerateSettings settings_;
    // The most steps a generation can run: max_steps, or fewer under VOXCPM_FORCE_LEN.
    std::uint64_t steps_;
    const GenerateRequest& request_;
    std::string_view style_prefix_;  // the start of the text that holds the style, empty for none
    CancelPoller cancel_;
    std::optional<ProgressTracker> progress_;
};

}  // namespace

Result<void> VoxCpm2Wrapper::check_prompt_positions(std::uint64_t positions, std::uint64_t steps,
                                                    std::string_view shorten) const {
    const std::uint64_t limit = model_->config.lm_config.max_position_embeddings;
    // The position check comes first so that limit - positions cannot wrap. With a limit of 4096,
    // 4000 positions and 300 steps, 300 > 96 and the call fails.
    if (positions <= limit && steps <= limit - positions) return {};
    return std::unexpected(VoxCpmError::other(fmt::format(
        "the prompt takes {} positions and up to {} more are generated, more than the model's {}; use a shorter {}",
        positions, steps, limit, shorten)));
}

Result<std::vector<float>> VoxCpm2Wrapper::decode_latents(const torch::Tensor& latents) const {
    return guard_library_call("decoding audio", [&]() -> Result<std::vector<float>> {
        CpuComputeScope compute(compute_threads_.get());
        c10::InferenceMode inference;
        // Empty latents decode to no samples, and the finiteness check and the backend are never
        // reached.
        if (latents.size(2) == 0) return std::vector<float>{};
        // A broken checkpoint shows as NaN or infinite latents; that is no speech to decode.
        if (!torch::isfinite(latents).all().item<bool>())
            return std::unexpected(VoxCpmError::other(
                "the speech model produced values that are not finite numbers; the checkpoint may be damaged"));
        return backend_->decode_latents(latents);
    });
}

Result<std::vector<float>> VoxCpm2Wrapper::generate(std::string_view text, GenerateRequest request) const {
    return guard_library_call("synthesizing speech", [&]() -> Result<std::vector<float>> {
        CpuComputeScope compute(compute_threads_.get());
        c10::InferenceMode inference;
        // The driver holds references to request and text, and both outlive it within this lambda.
        ModelDriver driver(*this, request, text);
        if (takes_batched_path(request)) {
            const std::vector<std::string> segments = sentence_segments(text, request.style_prefix_bytes);
            // A text that yields fewer than two sentence segments falls back to the single path,
            // even when batching was asked for.
            if (segments.size() >= 2) return driver.batched(segments, *request.batch_limit);
        }
        return driver.single(text);
    });
}

}  // namespace tessalin
