// Built with -ffp-contract=off: the product and the sum are rounded separately.
#include "weights/progress.hpp"

#include <algorithm>

namespace tessalin {

float progress_in_range(std::uint64_t done, std::uint64_t total, float lo, float hi) {
    const float fraction = std::min(static_cast<float>(done) / static_cast<float>(std::max<std::uint64_t>(total, 1)), 1.0f);
    const float scaled = (hi - lo) * fraction;
    return lo + scaled;
}

}  // namespace tessalin
