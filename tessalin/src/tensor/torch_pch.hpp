#pragma once
// The libtorch headers every torch-using module needs; compiled once as a precompiled header.
// Only the tensor API and the module tree: <torch/torch.h> would add the optimizers, data
// loaders and serialization, whose templates every translation unit then instantiates anew.
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/types.h>
