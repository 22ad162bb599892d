#pragma once

#include "weights/progress.hpp"

namespace sonarel {

// The progress receiver of one chunk of a long text: reports the chunk's seconds of audio plus
// the seconds of the chunks before it to the caller's receiver.
struct ProgressOffset {
    tessalin::ProgressCallback inner;  // never null
    float offset = 0.0f;               // seconds of audio before this chunk

    void call(float seconds) const;

    // A shared receiver over a new ProgressOffset; null when `inner` is null.
    static tessalin::ProgressCallback shared(tessalin::ProgressCallback inner, float offset);
};

}  // namespace sonarel
