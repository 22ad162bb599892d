#pragma once

#include <filesystem>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

// Writes the tensors (names, shapes, dtypes and their own `data`) as a safetensors file, data
// in list order. The file appears whole or not at all: it is written beside its final name
// first and then renamed over it.
Result<void> write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors);

}  // namespace tessalin
