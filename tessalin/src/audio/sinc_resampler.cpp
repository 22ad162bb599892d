#include "audio/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessalin {

namespace {

double squared_blackman_harris(double z) {  // z in [0, 1] across the filter
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    const double w = 2.0 * std::numbers::pi * z;
    const double value = a0 - a1 * std::cos(w) + a2 * std::cos(2.0 * w) - a3 * std::cos(3.0 * w);
    return value * value;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

float dot(const float* taps, const float* samples, std::size_t count) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += taps[i] * samples[i];
    return sum;
}

}  // namespace

SincResampler::SincResampler(std::uint32_t from_hz, std::uint32_t to_hz, float cutoff)
    : from_hz_(from_hz), to_hz_(to_hz), buffer_(kSincLength + kBlockSize, 0.0f) {
    // Sub-filter m holds h(n - m / kOversampling) for the taps n = -(L/2 - 1) .. L/2; the
    // extra sub-filter m = kOversampling is the first one moved by a whole sample, so that
    // every phase has a right-hand neighbour to interpolate with.
    const double half = static_cast<double>(kSincLength) / 2.0;
    const double fc = cutoff;
    table_.resize((kOversampling + 1) * kSincLength);
    std::vector<double> taps(kSincLength);
    for (std::size_t m = 0; m <= kOversampling; ++m) {
        double sum = 0.0;
        for (std::size_t t = 0; t < kSincLength; ++t) {
            const double u = static_cast<double>(t) - (half - 1.0) - static_cast<double>(m) / kOversampling;
            taps[t] = fc * sinc(fc * u) * squared_blackman_harris((u + half) / static_cast<double>(kSincLength));
            sum += taps[t];
        }
        // Unity gain at DC for every phase.
        for (std::size_t t = 0; t < kSincLength; ++t) table_[m * kSincLength + t] = static_cast<float>(taps[t] / sum);
    }
}

std::size_t SincResampler::process_block(std::span<const float, kBlockSize> block, std::vector<float>& out,
                                         std::size_t most) {
    std::copy(block.begin(), block.end(), buffer_.begin() + kSincLength);
    const std::size_t before = out.size();
    const std::uint64_t block_end = block_start_ + kBlockSize;
    while (whole_ < block_end && out.size() - before < most) {
        // The taps cover input indices whole_ - (L - 1) .. whole_; in the buffer, whose first
        // entry is input index block_start_ - L, that starts at whole_ + 1 - block_start_.
        const float* samples = buffer_.data() + (whole_ + 1 - block_start_);
        const double phase = static_cast<double>(remainder_) / static_cast<double>(to_hz_) * kOversampling;
        const auto index = static_cast<std::size_t>(phase);
        const auto weight = static_cast<float>(phase - static_cast<double>(index));
        const float left = dot(sub_filter(index), samples, kSincLength);
        const float right = dot(sub_filter(index + 1), samples, kSincLength);
        out.push_back(left + (right - left) * weight);

        remainder_ += from_hz_;
        whole_ += remainder_ / to_hz_;
        remainder_ %= to_hz_;
    }
    std::copy(buffer_.end() - kSincLength, buffer_.end(), buffer_.begin());
    block_start_ = block_end;
    return out.size() - before;
}

}  // namespace tessalin
