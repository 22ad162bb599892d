#pragma once

// What the model driver is asked to do besides the text: the conditioning prompt and the
// generation settings. Plain data.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/audio_source.hpp"
#include "weights/progress.hpp"

namespace tessalin {

// A flag any thread may set to stop a running generation.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The conditioning of one generation.
struct GenerationPrompt {
    struct None {};
    struct Reference {
        AudioSource reference;
    };
    struct Continuation {
        std::string prompt_text;
        AudioSource prompt_audio;
    };
    struct ReferenceAndContinuation {
        std::string prompt_text;
        AudioSource reference;
        AudioSource prompt_audio;
    };

    std::variant<None, Reference, Continuation, ReferenceAndContinuation> value;
};

struct GenerateRequest {
    std::optional<std::size_t> batch_limit;  // present only when batching is wanted (> 1)
    GenerationPrompt prompt;
    std::size_t solver_steps = 7;
    std::size_t min_steps = 2;
    std::size_t max_steps = 500;
    CancelFlag cancel;          // null for none
    ProgressCallback progress;  // null for none
    float guidance_scale = 2.0f;
    // Bytes at the start of the text that hold the parenthesised style prefix ("(calm)"), 0 for
    // none. Sentence segmentation never cuts inside them, so a description with a '.' in it
    // still reaches the model whole instead of being spoken as text.
    std::size_t style_prefix_bytes = 0;
};

}  // namespace tessalin
