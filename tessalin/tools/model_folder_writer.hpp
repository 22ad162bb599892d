#pragma once

// Writes model folders of random weights in the real formats (config.json, tokenizer.json,
// model.safetensors and audiovae.safetensors), for tests and benchmarks: no real checkpoint is
// needed to run the whole system. The weights are the tree's own initial values drawn from a
// fixed seed, by default in the layout a released checkpoint ships (see checkpoint_layouts.hpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/voxcpm_error.hpp"

namespace tessalin {

enum class ModelFolderSize {
    Tiny,       // a few thousand parameters per stack; every optional member present
    Medium,     // every stack 512 wide and the audio VAE a quarter of its default width: long sums, quick
    Realistic,  // base LM 1024 wide x 24 layers, the defaults elsewhere
};

enum class ModelFolderDtype { F32, BF16 };

enum class ModelFolderLayout {
    Original,  // as released: separate q/k/v and gate/up, the audio VAE with weight norm in its own file
    Fused,     // as the loader prepares that: fused projections, folded weights, one file
};

struct ModelFolderSpec {
    ModelFolderSize size = ModelFolderSize::Tiny;
    ModelFolderDtype dtype = ModelFolderDtype::F32;
    std::uint64_t seed = 1;
    ModelFolderLayout layout = ModelFolderLayout::Original;
};

// The config.json text of a size.
std::string model_folder_config_json(ModelFolderSize size);

// A byte-level BPE tokenizer.json that encodes any UTF-8 text: one token per byte, at ids
// 200..455 (clear of the special ids 101, 103 and 104).
std::string model_folder_tokenizer_json();

// Writes the folder (created when missing; existing files are replaced, and an audiovae.safetensors
// is removed when the layout has none). Both layouts of one size, type and seed load to the same
// parameters.
Result<void> write_model_folder(const std::filesystem::path& folder, const ModelFolderSpec& spec);

// Parses "tiny" / "realistic", "f32" / "bf16" and "original" / "fused".
bool parse_model_folder_size(std::string_view text, ModelFolderSize& size);
bool parse_model_folder_dtype(std::string_view text, ModelFolderDtype& dtype);
bool parse_model_folder_layout(std::string_view text, ModelFolderLayout& layout);

}  // namespace tessalin
