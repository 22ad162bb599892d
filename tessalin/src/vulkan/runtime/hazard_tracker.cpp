/*
 * Decides for each command whether a barrier must come first, by checking its accesses against
 * those pending since the last barrier; two reads never conflict. On a conflict, the barrier's
 * scope is built from the pending accesses, which are then cleared. The new command's accesses are
 * added either way.
 */
#include "vulkan/runtime/hazard_tracker.hpp"

namespace tessalin::vulkan {

std::optional<BarrierScope> HazardTracker::record(std::span<const TrackedAccess> accesses) {
    bool hazard = false;
    for (const TrackedAccess& next : accesses) {
        for (const TrackedAccess& earlier : pending_) {
            if ((next.write || earlier.write) && next.view.overlaps(earlier.view)) {
                hazard = true;
                break;
            }
        }
        if (hazard) break;
    }
    std::optional<BarrierScope> barrier;
    if (hazard) {
        BarrierScope scope;
        for (const TrackedAccess& earlier : pending_) {
            const bool compute = earlier.stage == Stage::Compute;
            (compute ? scope.compute : scope.transfer) = true;
            if (earlier.write) (compute ? scope.compute_wrote : scope.transfer_wrote) = true;
        }
        barrier = scope;
        pending_.clear();
    }
    // After a barrier, this command's accesses are the only pending ones.
    pending_.insert(pending_.end(), accesses.begin(), accesses.end());
    return barrier;
}

}  // namespace tessalin::vulkan
