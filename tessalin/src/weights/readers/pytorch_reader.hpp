#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/readers/reading_progress.hpp"
#include "weights/readers/torch_checkpoint.hpp"

namespace tessalin {

// Removes at most one leading "state_dict.", "model_state_dict." or "module.", the first that
// matches in that order (bytes compared exactly).
std::string_view strip_checkpoint_prefix(std::string_view key);

// The dtype code of a PyTorch element type; none for types that safetensors cannot name.
std::optional<DtypeCode> dtype_code_of(TorchElementType type);

// Reads every tensor of a PyTorch checkpoint into records, in the checkpoint's order, with the
// prefix rule applied to the keys. Reports progress after each tensor, by tensor count. A file
// that cannot be read once it is open (it shrank, say) fails with that I/O error (Io).
Result<std::vector<RawTensor>> read_pytorch_records(const std::filesystem::path& path,
                                                    const ProgressFunction* progress,
                                                    const ReadingProgress& range);

}  // namespace tessalin
