#pragma once

#include <functional>
#include <memory>

#include "weights/progress.hpp"

namespace tessalin {

// Wraps a plain callable as the shared progress receiver that loading reports into.
inline ProgressCallback make_progress_callback(std::function<void(float)> receiver) {
    if (!receiver) return nullptr;
    return std::make_shared<const std::function<void(float)>>(std::move(receiver));
}

}  // namespace tessalin
