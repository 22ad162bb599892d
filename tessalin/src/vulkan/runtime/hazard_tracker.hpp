#pragma once

// Which recorded commands must wait for earlier ones. A command that reads a range an earlier
// command wrote, writes one it wrote, or writes one it read, needs a barrier first; the barrier
// orders every earlier command (compute and transfer, all stages and writes since the last
// barrier) before every later one, so what was recorded before it needs no tracking after it.
// Kept across batches: a barrier also orders the work of earlier submissions to the queue.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

enum class Stage : std::uint8_t { Compute, Transfer };

struct TrackedAccess {
    BufferView view;
    bool write = false;  // a read-write access counts as a write
    Stage stage = Stage::Compute;
};

// What the commands since the last barrier did: the barrier's source scope.
struct BarrierScope {
    bool compute = false;  // a dispatch ran
    bool transfer = false;  // a copy, fill or update ran
    bool compute_wrote = false;
    bool transfer_wrote = false;
};

class HazardTracker {
public:
    // The accesses of the next command: the barrier it needs first, if any. They are then
    // pending, as accesses of the commands since that barrier.
    std::optional<BarrierScope> record(std::span<const TrackedAccess> accesses);

private:
    std::vector<TrackedAccess> pending_;
};

}  // namespace tessalin::vulkan
