#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalin {

// Translates a key of a separate audio-VAE checkpoint (numbered positions, e.g.
// "decoder.model.9.bias") into the parameter path inside AudioVae ("decoder.last.conv.bias"),
// without the "audio_vae." prefix. Keys that fit no rule yield nothing.
std::optional<std::string> remap_audio_vae_key(std::string_view key);

// The parameter path inside one residual unit: sub-index 0 snake1, 1 conv1, 2 snake2,
// 3 conv2; anything above yields nothing.
std::optional<std::string> remap_residual_unit_key(std::string_view unit_path, std::uint64_t sub_index,
                                                   std::string_view rest);

}  // namespace tessalin
