#pragma once

#include <cstdint>

#include <torch/types.h>

namespace tessalin {

// A tensor's version counter, or -1 for an inference tensor, which keeps none. Weights derived
// from parameters (phase weights, time-major copies) are rebuilt when it changes.
inline std::int64_t parameter_version(const torch::Tensor& t) {
    return t.is_inference() ? -1 : t._version();
}

}  // namespace tessalin
