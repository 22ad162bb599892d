#pragma once

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "weights/float16.hpp"
#include "weights/lazy_tensor.hpp"

namespace tessalin {

// The type prepared weights take for a device whose compute type is `device_dtype`
// (ComputeDevice::dtype): IEEE half for kHalf, F32 for kFloat, bfloat16 otherwise.
CompactFloat compact_float_for(c10::ScalarType device_dtype);

// The libtorch element type that holds a dtype on the host. U16, U32 and U64 have none in
// this libtorch and are widened on the host (to int32, int64 and float64); BOOL and the
// 8-bit floats are never produced.
c10::ScalarType host_scalar_type(DtypeCode dtype);

// A CPU tensor over the data (shared, not copied, for types libtorch has; widened on the
// host for U16/U32/U64; bytes in a mapped file read from it into a buffer of their own). Fails
// when the bytes are fewer than the shape needs, or with an I/O error when they cannot be read.
Result<torch::Tensor> host_tensor(const TensorData& data);

// Whether the data go into `param` byte for byte: the same element type, whole elements in every
// piece, exactly as many as the parameter holds (a contiguous one).
bool fills_byte_for_byte(const torch::Tensor& param, const TensorData& data);

// Copies the data into `param` in place (converted to its element type, on its device), with
// the checks of host_tensor. Bytes in place in a mapped file are read from the file (never
// through the map) straight into the parameter, piece by piece, when it has their element type;
// a read that fails (a file that shrank) is an I/O error, and the parameter is then incomplete.
Result<void> copy_into_parameter(torch::Tensor& param, const TensorData& data);

}  // namespace tessalin
