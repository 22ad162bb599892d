#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace paceforge {

// The frame geometry of one stretch.
struct StretchGeometry {
    std::int64_t frame_length;   // N: the largest even number not above max(rate / 25, 256)
    std::int64_t synthesis_hop;  // H = N / 2
    std::int64_t analysis_hop;   // H * speed, rounded half away from zero, at least 1
    std::int64_t search_radius;  // min(H - 1, max(rate / 125, 1))
};

// The geometry at `sample_rate` for a speed already limited to 0.5..2.0.
StretchGeometry stretch_geometry(std::uint32_t sample_rate, float speed);

// Changes the duration of a mono recording by `speed` (limited to 0.5..2.0; above 1 is
// faster and shorter) while keeping its pitch, by waveform-similarity overlap-add:
// Hann-windowed frames are overlap-added at a fixed hop, each cut from near its nominal
// input position where it best continues the previous frame. Speeds within 0.02 of 1 and
// recordings shorter than two frames come back unchanged. A NaN speed is the caller's to
// refuse; it is treated as 1 here.
std::vector<float> time_stretch(std::span<const float> samples, std::uint32_t sample_rate, float speed);

}  // namespace paceforge
