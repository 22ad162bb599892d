/*
 * Builds the progress tracker and cancel poller that a synthesis call shares across its runs. The
 * tracker reports the accumulated steps as seconds through the callback.
 */
#include "voxcpm2/wrapper/progress_tracker.hpp"

#include <utility>

namespace tessalin {

std::optional<ProgressTracker> ProgressTracker::create(const AudioVaeConfig& vae, std::uint64_t patch_size,
                                                       ProgressCallback callback) {
    if (!callback) return std::nullopt;
    std::uint64_t samples_per_step = patch_size;
    // For example, a patch size of 4 and encoder rates {2, 4} give 32 samples per step; at 16000
    // Hz that is 0.002 s.
    for (const std::uint64_t rate : vae.encoder_rates) samples_per_step *= rate;
    const float scale = static_cast<float>(samples_per_step) / static_cast<float>(vae.sample_rate);
    return ProgressTracker{std::move(callback), 0, scale};
}

void ProgressTracker::advance(std::uint64_t running) {
    counter += running;
    (*callback)(static_cast<float>(counter) * scale);
}

CancelPoller make_cancel_poller(std::shared_ptr<std::atomic<bool>> flag) {
    if (!flag) return {};
    return [flag = std::move(flag)] { return flag->load(); };
}

}  // namespace tessalin
