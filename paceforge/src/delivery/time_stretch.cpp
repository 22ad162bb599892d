/*
 * Shortens or lengthens mono audio without changing pitch, by waveform-similarity overlap-add.
 * stretch_geometry derives the frame length, hops and search radius from the rate and speed.
 * time_stretch then places Hann-windowed input frames at a fixed synthesis hop, choosing each one
 * by correlation with the input that followed the previous frame. At 48 kHz and speed 1.1, raw is
 * 1920, N 1920, H 960, the analysis hop round(1056) is 1056 and the radius is min(959, 384), which
 * is 384.
 */
#include "delivery/time_stretch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace paceforge {

namespace {

float clamp_speed(float speed) {
    // NaN is turned into 1 before this call, because comparisons with NaN would let it through
    // unchanged.
    if (speed < 0.5f) return 0.5f;
    if (speed > 2.0f) return 2.0f;
    return speed;
}

// Periodic Hann window of length n, in single precision.
std::vector<float> hann_window(std::int64_t n) {
    std::vector<float> window(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const float angle = static_cast<float>(i) * 6.2831855f / static_cast<float>(n);
        window[static_cast<std::size_t>(i)] = 0.5f - 0.5f * std::cos(angle);
    }
    return window;
}

}  // namespace

StretchGeometry stretch_geometry(std::uint32_t sample_rate, float speed) {
    // A rate of 40 ms frames with a floor of 256. At 4 kHz, rate/25 is 160, so 256 is used.
    const std::int64_t raw = std::max<std::int64_t>(sample_rate / 25, 256);
    // An odd raw value is rounded down, for example 11025 Hz gives 441, so N is 440 and H is 220.
    const std::int64_t n = raw - raw % 2;
    const std::int64_t h = raw / 2;
    const auto ha = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(static_cast<float>(h) * speed)), 1);
    const std::int64_t delta = std::min<std::int64_t>(h - 1, std::max<std::int64_t>(sample_rate / 125, 1));
    return {n, h, ha, delta};
}

std::vector<float> time_stretch(std::span<const float> samples, std::uint32_t sample_rate, float speed) {
    if (std::isnan(speed)) speed = 1.0f;
    const float s = clamp_speed(speed);
    if (samples.empty()) return {};
    // The input is copied unchanged here.
    if (std::fabs(s - 1.0f) < 0.02f) return {samples.begin(), samples.end()};

    const StretchGeometry g = stretch_geometry(sample_rate, s);
    const auto length = static_cast<std::int64_t>(samples.size());
    const std::int64_t n = g.frame_length, h = g.synthesis_hop;
    // A recording shorter than two frames comes back unchanged.
    if (length < 2 * n) return {samples.begin(), samples.end()};

    const std::vector<float> window = hann_window(n);
    const float* x = samples.data();
    std::vector<float> y(static_cast<std::size_t>(n));
    // The first frame is taken from the start of the input, with no search.
    for (std::int64_t j = 0; j < n; ++j) y[j] = x[j] * window[j];

    std::int64_t previous = 0;
    for (std::int64_t k = 1;; ++k) {
        const std::int64_t nominal = k * g.analysis_hop;
        // The loop stops once even the earliest candidate would start past the last full frame. hi
        // is clamped so that every chosen frame lies inside the input.
        if (nominal - g.search_radius > length - n) break;
        const std::int64_t lo = std::max<std::int64_t>(nominal - g.search_radius, 0);
        const std::int64_t hi = std::min(nominal + g.search_radius, length - n);

        // The new frame's first half should continue the input that follows the previous frame.
        const float* continuation = x + previous + h;
        std::int64_t best = lo;
        float best_score = std::numeric_limits<float>::lowest();
        // The search is an exhaustive dot product over the first half-frame. The strict > keeps
        // the earliest position on ties.
        for (std::int64_t q = lo; q <= hi; ++q) {
            float score = 0.0f;
            for (std::int64_t j = 0; j < h; ++j) score += x[q + j] * continuation[j];
            if (score > best_score) {
                best_score = score;
                best = q;
            }
        }

        const std::int64_t out = k * h;
        // The output grows zero-filled, so its final length is k·H + N for the last frame placed.
        y.resize(static_cast<std::size_t>(out + n), 0.0f);
        for (std::int64_t j = 0; j < n; ++j) y[out + j] += x[best + j] * window[j];
        previous = best;
    }
    return y;
}

}  // namespace paceforge
