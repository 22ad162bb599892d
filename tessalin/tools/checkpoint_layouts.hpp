#pragma once

// The weight files of a model folder in the two layouts the tests and benchmarks write: the one a
// released checkpoint ships, and the one the loader's weight preparation makes of it.

#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

class VoxCpm2Model;

struct CheckpointFiles {
    std::vector<RawTensor> model;      // model.safetensors
    std::vector<RawTensor> audio_vae;  // audiovae.safetensors; no such file when empty
};

// The tree's parameter values in `dtype` (F32 or BF16) as a released checkpoint stores them:
// model.safetensors with separate q/k/v and gate/up projections, and the audio VAE in
// audiovae.safetensors under its numbered keys, every convolution weight as a weight-norm pair:
// the direction is the value, the magnitude the norm of each output row rounded to bfloat16 (so
// that folding them gives a weight close to, but not exactly, the value). Audio-VAE parameters
// such a checkpoint does not name (the noise blocks) stay in model.safetensors under their names.
CheckpointFiles original_checkpoint(VoxCpm2Model& model, DtypeCode dtype);

// What the loader's weight preparation for a device of `dtype` makes of such files: every tensor
// under its parameter's name, projections fused and weight-norm pairs folded, all in
// model.safetensors (ordered by name).
Result<CheckpointFiles> fused_checkpoint(CheckpointFiles files, DtypeCode dtype);

}  // namespace tessalin
