#pragma once

#include <functional>

namespace tessalin {

// A progress receiver as the readers call it; null or empty means nobody listens.
using ProgressFunction = std::function<void(float)>;

// The progress range [lo, hi] of one checkpoint file: the first quarter is reported while the
// file is read, the rest goes to applying its tensors. All arithmetic is in 32-bit floats.
struct ReadingProgress {
    float base;
    float span;  // mid - base
    float mid;
    float top;

    static ReadingProgress of_range(float lo, float hi) {
        const float width = hi - lo;
        const float quarter = 0.25f * width;
        const float mid = lo + quarter;
        return {lo, mid - lo, mid, lo + width};
    }

    // Reports base + span * fraction, fraction already clamped to [0, 1] by the caller.
    void report(const ProgressFunction* progress, float fraction) const {
        if (progress == nullptr || !*progress) return;
        const float scaled = span * fraction;
        (*progress)(base + scaled);
    }
};

}  // namespace tessalin
