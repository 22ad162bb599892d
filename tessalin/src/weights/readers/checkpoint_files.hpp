#pragma once

// Reading one checkpoint file into the model tree. The tree changes only in
// apply_raw_tensors, after the whole file has been read.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/float16.hpp"
#include "weights/load_report.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/weight_preparation.hpp"

namespace tessalin {

class VoxCpm2Model;
class ParameterSink;

// What a load makes the weights for: the float type of the tree's parameters and, for a tree on
// the meta device, the sink that takes every parameter's bytes instead of the parameter (every
// float tensor then reaches `type` in preparation; see TargetFloats).
struct WeightTarget {
    CompactFloat type = CompactFloat::F16;
    ParameterSink* sink = nullptr;
};

// The shared, optional progress receiver of a load (null means none). Spelled out so that this
// header can sit beside the loader's own progress declarations.
using SharedProgress = std::shared_ptr<const std::function<void(float)>>;

// Prepares one file's tensors, makes them deferred tensors reporting over [lo, hi], and applies
// them to the tree (or hands them to the target's sink). Fails before anything is applied when
// preparation or conversion fails, and with the I/O error when the file's bytes can no longer be
// read while they are applied, or the sink's error (the tree, or the sink's device, then holds
// part of the file's weights and is not to be used).
Result<LoadReport> apply_raw_tensors(VoxCpm2Model& model, std::vector<RawTensor> tensors,
                                     const std::optional<std::string>& prefix, const KeyRemap& remap,
                                     const SharedProgress& progress, float lo, float hi,
                                     WeightTarget target = {});

// Reads a safetensors file (first quarter of [lo, hi]) and applies it (the rest).
Result<LoadReport> load_safetensors_file(VoxCpm2Model& model, const std::filesystem::path& path,
                                         const std::optional<std::string>& prefix, const KeyRemap& remap,
                                         const SharedProgress& progress, float lo, float hi,
                                         WeightTarget target = {});

// Reads a PyTorch checkpoint (first quarter of [lo, hi]) and applies it (the rest).
Result<LoadReport> load_pytorch_file(VoxCpm2Model& model, const std::filesystem::path& path,
                                     const std::optional<std::string>& prefix, const KeyRemap& remap,
                                     const SharedProgress& progress, float lo, float hi,
                                     WeightTarget target = {});

}  // namespace tessalin
