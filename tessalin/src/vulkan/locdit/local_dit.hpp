#pragma once

// The LocDiT estimator on the device. Its input sequences live in one token buffer kept for a
// whole generation: 2B rows (the conditional sequences, then the unconditional ones) of
//   [mu tokens, time token, condition tokens (the previous patch), x tokens (the noisy patch)].
// The unconditional mu tokens stay zero; the conditional ones and the condition tokens are
// written once per patch; each pass writes the time token of its solver point and the x tokens.
// The time tokens of every point a generation's solver visits (time_mlp of the sinusoid of t
// plus delta_time_mlp of the sinusoid of dt) are computed once, when the schedule is known: the
// sinusoids on the host, exactly as the CPU forms them, the two perceptrons on the device.
// A pass runs the decoder stack over the 2B sequences without a causal mask and reads the
// velocity off the x tokens through the stack's final norm and out_proj.

#include <cstdint>
#include <span>

#include "error/voxcpm_error.hpp"
#include "locdit/local_dit.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/minicpm4/layers.hpp"
#include "vulkan/minicpm4/minicpm_model.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

// A point of the solver: the flow time and the step size embedded with it.
struct TimePoint {
    double t = 0.0;
    double dt = 0.0;
    bool operator==(const TimePoint&) const = default;
};

class DeviceLocDit {
public:
    DeviceLocDit() = default;  // no estimator: what create() fills
    static Result<DeviceLocDit> create(const VoxCpmLocDiTV2& estimator, const DeviceWeights& weights);

    // The token buffer for `batch` sequences with `mu_width` values of conditioning (a whole
    // number of tokens) and patches of `frames` frames (the condition patch and the noisy one).
    Result<void> reserve(CommandStream& stream, std::uint32_t batch, std::uint32_t mu_width, std::uint32_t frames);

    // The time tokens of `points`, in order; a pass names its point by its index.
    Result<void> prepare_times(CommandStream& stream, std::span<const TimePoint> points);

    // Columns first .. first + cols - 1 of the conditional sequences' mu tokens (side by side, one
    // row per sequence), for the projection that writes them.
    Activations mu_columns(std::uint32_t first, std::uint32_t cols) const;
    // The condition tokens of both halves: cond_proj of the previous patch [B * frames, D]
    // (frame-major, plain row stride).
    void record_condition(CommandStream& stream, const Activations& previous_patch);

    // One pass at time point `point` over the noisy patch x [B * frames, D] (frame-major, plain
    // row stride): the velocity of both halves into velocity().
    Result<void> forward(CommandStream& stream, std::uint32_t point, const Activations& x);
    // [2B * frames, D]: the conditional sequences' frames, then the unconditional ones'.
    Activations velocity() const;

    std::uint32_t width() const { return width_; }
    std::uint32_t features() const { return features_; }
    std::uint32_t batch() const { return batch_; }
    std::uint32_t frames() const { return frames_; }

private:
    std::uint32_t sequence_tokens() const { return mu_tokens_ + 1 + 2 * frames_; }
    // The rows of tokens at `start` .. start + count - 1 of every sequence, both halves.
    Activations token_rows(const BufferView& buffer, std::uint32_t start, std::uint32_t count) const;

    DeviceMiniCpm decoder_;
    DeviceLinear in_proj_;
    DeviceLinear cond_proj_;
    DeviceLinear out_proj_;
    DeviceLinear time_1_;
    DeviceLinear time_2_;
    DeviceLinear delta_1_;
    DeviceLinear delta_2_;
    std::uint32_t width_ = 0;     // H
    std::uint32_t features_ = 0;  // D
    std::uint32_t batch_ = 0;
    std::uint32_t mu_tokens_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t points_ = 0;
    WorkBuffer tokens_;    // [2B * sequence_tokens, H]
    WorkBuffer hidden_;    // the decoder's residual stream, of the same shape
    WorkBuffer velocity_;  // [2B * frames, D]
    WorkBuffer times_;     // [points, H]: the time tokens
    WorkBuffer sinusoids_;
    WorkBuffer time_scratch_;
    WorkBuffer step_embeddings_;
};

}  // namespace tessalin::vulkan
