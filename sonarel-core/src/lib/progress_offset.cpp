/*
 * Shifts the seconds one chunk reports by the audio produced before that chunk, then forwards the
 * sum to the caller's receiver.
 */
#include "lib/progress_offset.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace sonarel {

void ProgressOffset::call(float seconds) const { (*inner)(seconds + offset); }

tessalin::ProgressCallback ProgressOffset::shared(tessalin::ProgressCallback inner, float offset) {
    // A missing receiver gets no wrapper, so a null callback stays null for the chunk.
    if (!inner) return nullptr;
    return std::make_shared<const std::function<void(float)>>(
        [receiver = ProgressOffset{std::move(inner), offset}](float seconds) { receiver.call(seconds); });
}

}  // namespace sonarel
