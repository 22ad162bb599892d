#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessalin {

// Load progress receiver, shared by everything that reports into it; null means none.
using ProgressCallback = std::shared_ptr<const std::function<void(float)>>;

// Bytes of tensor data produced so far for one checkpoint file, shared by its tensors.
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// lo + (hi - lo) * min(done / max(total, 1), 1), in 32-bit floats.
float progress_in_range(std::uint64_t done, std::uint64_t total, float lo, float hi);

}  // namespace tessalin
