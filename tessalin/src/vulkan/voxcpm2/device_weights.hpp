#pragma once

// The device copies of a model tree's parameters, found by the parameter as the tree holds it (on
// a Vulkan model a meta tensor, which names the shape and nothing else; in tests a host tensor).
// The passes on the device read the tree for its shapes and constants and this table for the
// values.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <torch/nn/module.h>
#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/staging.hpp"

namespace tessalin::vulkan {

class DeviceWeights {
public:
    // Room on the device for a parameter of `shape` (its first dimension the rows, the rest the
    // columns; a vector is one row), in parts of whole rows that each fit one binding. The bytes
    // are written afterwards (the loader's uploads, or upload_host_tensor).
    Result<void> reserve(Device& device, const torch::Tensor& param, ElementType type);

    // The parameter as a matrix [shape[0], product of the rest], or as a vector [numel] (a
    // parameter of one part). Asking for a parameter never reserved is a fault of the caller
    // (std::out_of_range).
    const WeightMatrix& matrix(const torch::Tensor& param) const;
    WeightVector vector(const torch::Tensor& param) const;
    bool contains(const torch::Tensor& param) const;

    // The views the parameter's bytes go to, in row order (each part's bytes follow the last).
    // Each view holds its rows rounded up to 16 bytes, so that kernels may load whole vectors of
    // four words at a row's end; upload_host_tensor writes zeros there.
    std::span<const WeightPart> parts(const torch::Tensor& param) const;

    std::uint64_t bytes() const;  // of every reserved parameter

    // Frees the device copy of `param`, which no pass reads any more: a pass has derived what it
    // reads from it (a convolution's weight rearranged for its products) and waited for that.
    void release(const torch::Tensor& param);

private:
    struct Entry {
        WeightMatrix matrix;
        std::vector<DeviceBuffer> buffers;
    };
    std::unordered_map<const c10::TensorImpl*, Entry> entries_;
};

// Writes a host tensor's values (any float type, converted to the entry's type: f16 with round to
// nearest even) into the device copy reserved for `param`, through `uploader`'s staging buffer.
// The copies are submitted; uploader.finish() waits for them.
Result<void> upload_host_tensor(Uploader& uploader, const DeviceWeights& weights, const torch::Tensor& param,
                                const torch::Tensor& values);

// Reserves and uploads every parameter of `root`, a tree of host tensors, in `type`, and every
// registered buffer (the rotary tables) in f32: what the tests of the passes use to put a
// CPU-built tree on the device. Returns once the copies are done.
Result<DeviceWeights> upload_tree(Device& device, CommandStream& stream, const torch::nn::Module& root,
                                  ElementType type);

}  // namespace tessalin::vulkan
