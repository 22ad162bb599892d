#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tessalin {

// A band-limited windowed-sinc resampler for one channel at a fixed rational ratio, fed in
// blocks of exactly kBlockSize input frames. The filter has kSincLength taps; its table
// holds kOversampling sub-filters (phases) per input sample, and results of the two
// neighbouring sub-filters are interpolated linearly. The window is the four-term
// Blackman-Harris window, squared.
//
// Output frame k sits at input position k * from_hz / to_hz - kSincLength / 2: the output
// lags the input by half the filter, so the first frames are the filter's lead-in over the
// silence before the first block, and each block yields every output frame whose input
// position falls inside it (about kBlockSize * to_hz / from_hz frames). Filter history is
// kept from block to block.
class SincResampler {
public:
    static constexpr std::size_t kBlockSize = 1024;
    static constexpr std::size_t kSincLength = 256;
    static constexpr std::size_t kOversampling = 256;

    // `cutoff` is relative to the input's Nyquist frequency, in (0, 1]. Both rates are > 0.
    SincResampler(std::uint32_t from_hz, std::uint32_t to_hz, float cutoff);

    // Resamples one block and appends its output frames to `out`, at most `most` of them (a last
    // block padded with zeros needs only those its samples account for); returns how many.
    std::size_t process_block(std::span<const float, kBlockSize> block, std::vector<float>& out,
                              std::size_t most = SIZE_MAX);

private:
    const float* sub_filter(std::size_t index) const { return table_.data() + index * kSincLength; }

    std::uint64_t from_hz_;
    std::uint64_t to_hz_;
    std::vector<float> table_;   // (kOversampling + 1) sub-filters of kSincLength taps
    std::vector<float> buffer_;  // kSincLength frames of history, then the current block
    std::uint64_t block_start_ = 0;  // input index of the current block's first frame
    // Input position of the next output frame, before the lag: whole_ + remainder_ / to_hz_.
    std::uint64_t whole_ = 0;
    std::uint64_t remainder_ = 0;
};

}  // namespace tessalin
