#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "audio/load_audio.hpp"

namespace paceforge {

// The sample counts, both bounds included, that decoding a file may give when it holds the
// whole encode of the audio handed to ffmpeg.
struct SampleCountRange {
    std::uint64_t least = 0;
    std::uint64_t most = 0;
    bool contains(std::uint64_t count) const { return least <= count && count <= most; }
};

// The range for `handed` samples at `handed_rate`, stored with `codec` (FFmpeg's short name;
// `lossless` as the decoder tells) and decoded at `decoded_rate`, with encoder delay and
// padding kept, as the audio loader keeps them. A lossless codec gives back exactly what it
// was handed; a lossy one adds what its encoder puts at the edges. An encoder that cannot take
// the handed rate gets the audio resampled by ffmpeg, which gives one sample more or fewer.
SampleCountRange whole_encode_range(std::string_view codec, bool lossless, std::uint64_t handed,
                                    std::uint32_t handed_rate, std::uint32_t decoded_rate);

// Whether the file at `path` decodes, as the audio loader decodes it, to the whole encode of
// `handed` samples at `handed_rate`. A file that cannot be decoded holds nothing whole.
bool decodes_to_whole_encode(const std::filesystem::path& path, std::uint64_t handed, std::uint32_t handed_rate);

}  // namespace paceforge
