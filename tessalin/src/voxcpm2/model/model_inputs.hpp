#pragma once

#include <torch/types.h>

namespace tessalin {

// The four tensors one generation takes, over the same positions: B sequences of S positions,
// each position a text token or a latent patch of P frames by D features.
struct ModelInputs {
    torch::Tensor text_tokens;  // integer [B, S]; 0 where the position holds no token
    torch::Tensor text_mask;    // float [B, S]: 1 where the position holds a text or special token
    torch::Tensor audio_feats;  // float [B, S, P, D]: a latent patch per position, zeros where none
    torch::Tensor audio_mask;   // float [B, S]: 1 where the position holds an audio patch
};

}  // namespace tessalin
