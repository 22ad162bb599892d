#pragma once

// The two callables a synthesis call hands to every generation run it makes: the progress
// tracker, which turns generated steps into seconds of audio for the caller's callback, and
// the cancel poller, which reads the caller's cancel flag. Host code only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "weights/progress.hpp"

namespace tessalin {

struct ProgressTracker {
    ProgressCallback callback;  // never null in a tracker
    std::uint64_t counter = 0;  // sequence-steps generated so far; only grows
    float scale = 0.0f;         // seconds of audio per sequence-step

    // None without a callback. scale = (product of encoder_rates * patch_size) / sample_rate,
    // the product in 64-bit integers, both converted to 32-bit floats before the division.
    static std::optional<ProgressTracker> create(const AudioVaeConfig& vae, std::uint64_t patch_size,
                                                 ProgressCallback callback);

    // Adds `running` sequence-steps and reports counter * scale (a 32-bit product).
    void advance(std::uint64_t running);
};

// True means cancel. Empty when the caller gave no flag.
using CancelPoller = std::function<bool()>;

// A poller over `flag` (read atomically at every call), or an empty one for a null flag.
CancelPoller make_cancel_poller(std::shared_ptr<std::atomic<bool>> flag);

}  // namespace tessalin
