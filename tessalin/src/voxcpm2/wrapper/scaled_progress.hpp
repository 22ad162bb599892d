#pragma once

namespace tessalin {

// Maps a checkpoint reader's fraction p onto the load's range: p * 0.97 + 0.03 in 32-bit floats,
// the product rounded before the sum (this file's translation unit is built without
// floating-point contraction), so 0 becomes 0.03 and 1 exactly 1.
float scaled_progress_value(float p);

}  // namespace tessalin
