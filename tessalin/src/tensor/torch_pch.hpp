#pragma once
// The libtorch headers every torch-using module needs; compiled once as a precompiled header.
#include <torch/torch.h>
