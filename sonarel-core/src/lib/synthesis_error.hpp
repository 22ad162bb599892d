#pragma once

#include <expected>
#include <string>

#include "error/voxcpm_error.hpp"

namespace sonarel {

// A failed synthesis. `message` is the display text of the model-library error behind it
// (e.g. "generation cancelled"), the one line a caller shows.
struct SynthesisError {
    std::string message;

    static SynthesisError from(const tessalin::VoxCpmError& cause) { return {cause.message()}; }
};

template <class T>
using SynthesisResult = std::expected<T, SynthesisError>;

}  // namespace sonarel
