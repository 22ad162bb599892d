#pragma once

#include "mcp/model_load.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace sonarel::mcp {

// Finds the model folder and loads the speech model from it, writing the loading and ready
// lines to standard error. The failure text is the not-installed text or the loader's top
// message ("loading VoxCPM2 checkpoint from <folder>").
ModelLoad<tessalin::VoxCpm2Wrapper> load_model();

// The same load from a folder already looked up (none: not installed), writing the lines
// to `diagnostics`.
ModelLoad<tessalin::VoxCpm2Wrapper> load_model_from_folder(const std::optional<std::filesystem::path>& folder,
                                                           std::FILE* diagnostics);

}  // namespace sonarel::mcp
