#pragma once

// The voice choice and the settings of one synthesis request. Plain data: this header needs no
// tensor library, so the server's tool handler can build requests without linking the model.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/audio_source.hpp"
#include "voxcpm2/wrapper/generate_request.hpp"
#include "weights/progress.hpp"

namespace sonarel {

struct VoicePrompt {
    // No voice conditioning.
    struct Automatic {};
    // A voice designed from a free-text description.
    struct Designed {
        std::string description;
    };
    // The voice of a reference clip, optionally with a style text.
    struct Cloned {
        std::optional<std::string> style;
        tessalin::AudioSource clip;
    };
    // As Cloned, with the clip's transcript known.
    struct ClonedWithTranscript {
        std::string transcript;
        std::optional<std::string> style;
        tessalin::AudioSource clip;
    };

    std::variant<Automatic, Designed, Cloned, ClonedWithTranscript> value;
};

using tessalin::CancelFlag;

struct GenOptions {
    tessalin::ProgressCallback progress;  // seconds of audio generated so far; null for none
    std::size_t solver_steps = 7;         // flow-matching solver steps per patch
    std::size_t max_steps = 500;          // autoregressive steps per generation
    std::size_t batch_limit = 8;          // sentence segments generated together; 0 and 1 switch batching off
    CancelFlag cancel;                    // null for none
    float guidance_scale = 2.0f;          // classifier-free guidance scale
};

}  // namespace sonarel
