#pragma once

#include <filesystem>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "platform/mapped_file.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/readers/safetensors_format.hpp"
#include "weights/readers/reading_progress.hpp"

namespace tessalin {

// Reads the header of a mapped safetensors file from the file itself (positional reads, never
// through the map) and checks it and the layout against the length the file had when it was
// mapped: Io when the reads fail or come back short (the file shrank), Safetensors when a check
// fails.
Result<SafetensorsIndex> read_safetensors_index(const platform::MappedFile& file);

// Maps a safetensors file read-only, checks its header and layout, and returns every tensor as
// a record whose bytes stay in the map (header order); the map lives as long as any record's
// bytes do. Nothing is read through the map: the header is read from the file, and the
// records' reader reads their bytes from it at their offsets, so a file that shrinks later
// gives an I/O error where its bytes are copied, not a fault. Reports progress after each
// tensor, by bytes against the whole file's length.
Result<std::vector<RawTensor>> map_safetensors_records(const std::filesystem::path& path,
                                                       const ProgressFunction* progress,
                                                       const ReadingProgress& range);

// Maps a safetensors file read-only, checks its header and layout, and copies every tensor out
// of the file into its own record (header order). Reports progress after each tensor, by bytes
// read against the whole file's length. The map is released before this returns.
Result<std::vector<RawTensor>> read_safetensors_records(const std::filesystem::path& path,
                                                        const ProgressFunction* progress,
                                                        const ReadingProgress& range);

}  // namespace tessalin
