#pragma once

#include <filesystem>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/readers/reading_progress.hpp"

namespace tessalin {

// Maps a safetensors file read-only, checks its header and layout, and returns every tensor as
// a record whose bytes stay in the map (header order); the map lives as long as any record's
// bytes do. Reports progress after each tensor, by bytes against the whole file's length.
Result<std::vector<RawTensor>> map_safetensors_records(const std::filesystem::path& path,
                                                       const ProgressFunction* progress,
                                                       const ReadingProgress& range);

// Maps a safetensors file read-only, checks its header and layout, and copies every tensor out
// of the map into its own record (header order). Reports progress after each tensor, by bytes
// read against the whole file's length. The map is released before this returns.
Result<std::vector<RawTensor>> read_safetensors_records(const std::filesystem::path& path,
                                                        const ProgressFunction* progress,
                                                        const ReadingProgress& range);

}  // namespace tessalin
