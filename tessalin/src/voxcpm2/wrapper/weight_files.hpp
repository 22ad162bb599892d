#pragma once

// The weight files of a model folder applied to a built tree.

#include <filesystem>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "weights/readers/checkpoint_files.hpp"

namespace tessalin {

class VoxCpm2Model;

// Applies model.safetensors (else model.pth, model.pt) and audiovae.safetensors (else
// audiovae.pth) of `dir` to the tree, in the target's float type, then gives every parameter no
// file supplied its initial value: on a host tree in place, on a tree on the meta device through
// the target's sink, the rotary tables with them. Progress runs over [0.03, 1]. Fails when the
// folder has no model weights, when none of the model file's tensors fits the tree, and with the
// first file's error (a file that could no longer be read, the sink's own); the tree (and the
// sink's device) then holds a part of the weights and is not to be used.
Result<void> load_weight_files(VoxCpm2Model& model, const std::filesystem::path& dir, const WeightTarget& target,
                               const ProgressCallback& progress);

}  // namespace tessalin
