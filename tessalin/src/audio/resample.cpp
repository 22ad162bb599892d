/*
 * Converts a mono sample span between two rates by feeding it through one SincResampler in
 * fixed-size blocks. The resampler carries filter history from one call to the next, so the blocks
 * must go in input order.
 */
#include "audio/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "audio/sinc_resampler.hpp"

namespace tessalin {

Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz) {
    if (from_hz == to_hz) return std::vector<float>(samples.begin(), samples.end());

    const double ratio = static_cast<double>(to_hz) / static_cast<double>(from_hz);
    const float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
    // A zero target rate gives a ratio of 0 and fails here; two zero rates were already copied
    // above.
    if (!(ratio > 0.0))
        return std::unexpected(VoxCpmError::resampler(
            fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be > 0", ratio)));
    // A zero source rate with a nonzero target makes the ratio infinite, which is reported as not
    // finite.
    if (from_hz == 0)
        return std::unexpected(VoxCpmError::resampler(
            fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be finite", ratio)));

    constexpr std::size_t block = SincResampler::kBlockSize;
    SincResampler resampler(from_hz, to_hz, cutoff);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * ratio) + 64);

    const std::size_t whole_blocks = samples.size() / block;
    for (std::size_t b = 0; b < whole_blocks; ++b)
        resampler.process_block(samples.subspan(b * block).first<block>(), out);

    const std::size_t rest = samples.size() % block;
    if (rest != 0) {
        std::array<float, block> padded{};
        std::copy(samples.end() - static_cast<std::ptrdiff_t>(rest), samples.end(), padded.begin());
        // Only the frames that its real samples account for are made.
        const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(rest)));
        resampler.process_block(padded, out, wanted);
    }
    return out;
}

}  // namespace tessalin
