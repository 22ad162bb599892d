#pragma once

// Host values put on the device for the tests of the kernels, of any size (buffers.hpp reads
// them back): f32 rows, and weights in f16 (rounded to nearest even, as the loader converts them)
// or f32, split by rows into parts as the device copies of the model's weights are.

#include <cstdint>
#include <span>
#include <vector>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan::testing {

// A device buffer holding `bytes`, copied up in a batch of its own (the stream waits for it).
DeviceBuffer upload_bytes(CommandStream& stream, std::span<const std::byte> bytes);
DeviceBuffer upload_floats(CommandStream& stream, std::span<const float> values);

// `value` as a weight of `type` holds it: rounded to f16 (nearest even), or as it is.
float weight_value(ElementType type, float value);

struct DeviceMatrix {
    WeightMatrix matrix;
    std::vector<DeviceBuffer> buffers;  // one per part
};
// A [rows, cols] row-major matrix of `type`, in parts of `part_rows` rows (the last one shorter;
// 0: one part).
DeviceMatrix upload_matrix(CommandStream& stream, std::span<const float> values, std::uint32_t rows,
                           std::uint32_t cols, ElementType type, std::uint32_t part_rows = 0);

struct DeviceVector {
    WeightVector vector;
    DeviceBuffer buffer;
};
DeviceVector upload_vector(CommandStream& stream, std::span<const float> values, ElementType type);

}  // namespace tessalin::vulkan::testing
