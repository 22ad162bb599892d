#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessalin {

// The key under which a released audio-VAE checkpoint stores the parameter at `path` inside
// AudioVae (no "audio_vae." prefix), e.g. "decoder.last.conv.bias" -> "decoder.model.9.bias":
// the counterpart of remap_audio_vae_key. Nothing for a parameter that such a checkpoint does
// not name (the noise blocks).
std::optional<std::string> audio_vae_checkpoint_key(std::string_view path);

}  // namespace tessalin
