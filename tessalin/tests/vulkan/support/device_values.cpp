/*
 * Puts host values on the device for the kernel tests. Each upload stages the bytes in an upload
 * buffer, records a copy into a device buffer and waits, so every upload is a finished batch of
 * its own. Weights are first turned into the bytes their element type stores: f32 as it is, or f16
 * bit patterns. A matrix is cut by rows into parts, each with its own buffer, and the returned
 * DeviceMatrix keeps those buffers alive beside the part views.
 */
#include "vulkan/support/device_values.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "vulkan/support/buffers.hpp"
#include "weights/float16.hpp"

namespace tessalin::vulkan::testing {

namespace {

// The values as `type` stores them.
std::vector<std::byte> weight_bytes(std::span<const float> values, ElementType type) {
    // Sized by the element's width; for any type other than F32, the loop below writes each value
    // as a two-byte f16 pattern at byte 2 i.
    std::vector<std::byte> bytes(values.size() * element_bytes(type));
    if (type == ElementType::F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t half = f32_to_f16_bits(values[i]);
        std::memcpy(bytes.data() + 2 * i, &half, 2);
    }
    return bytes;
}

}  // namespace

DeviceBuffer upload_bytes(CommandStream& stream, std::span<const std::byte> bytes) {
    DeviceBuffer staging = allocate_or_fail(stream.device(), bytes.size(), MemoryKind::Upload);
    DeviceBuffer buffer = allocate_or_fail(stream.device(), bytes.size(), MemoryKind::Device);
    // If either allocation failed, allocate_or_fail has already recorded the failure; an empty
    // buffer comes back and no copy is recorded.
    if (!staging || !buffer) return {};
    std::memcpy(staging.mapped(), bytes.data(), bytes.size());
    stream.copy(staging.view(), buffer.view());
    // The wait ends the batch, so the staging buffer can be freed on return: the copy is already
    // done.
    const auto waited = stream.wait();
    if (!waited) ADD_FAILURE() << waited.error().message();
    return buffer;
}

DeviceBuffer upload_floats(CommandStream& stream, std::span<const float> values) {
    return upload_bytes(stream, std::as_bytes(values));
}

float weight_value(ElementType type, float value) {
    return type == ElementType::F16 ? f16_bits_to_f32(f32_to_f16_bits(value)) : value;
}

DeviceMatrix upload_matrix(CommandStream& stream, std::span<const float> values, std::uint32_t rows,
                           std::uint32_t cols, ElementType type, std::uint32_t part_rows) {
    DeviceMatrix matrix;
    matrix.matrix.rows = rows;
    matrix.matrix.cols = cols;
    matrix.matrix.type = type;
    // A part_rows of 0 means one part of all rows, and max with 1 keeps the step nonzero for 0
    // rows, where the loop runs no times. E.g. rows 5, part_rows 2: parts start at 0, 2 and 4 with
    // counts 2, 2 and 1.
    const std::uint32_t step = part_rows == 0 ? std::max(rows, 1u) : part_rows;
    for (std::uint32_t first = 0; first < rows; first += step) {
        const std::uint32_t count = std::min(step, rows - first);
        const auto part = values.subspan(std::size_t{first} * cols, std::size_t{count} * cols);
        DeviceBuffer buffer = upload_bytes(stream, weight_bytes(part, type));
        // The view is taken before the buffer moves into buffers; each part keeps its first row
        // and its row count.
        matrix.matrix.parts.push_back({buffer.view(), first, count});
        matrix.buffers.push_back(std::move(buffer));
    }
    return matrix;
}

DeviceVector upload_vector(CommandStream& stream, std::span<const float> values, ElementType type) {
    DeviceVector vector;
    vector.buffer = upload_bytes(stream, weight_bytes(values, type));
    // The count is the number of values, not bytes.
    vector.vector = {vector.buffer.view(), static_cast<std::uint32_t>(values.size()), type};
    return vector;
}

}  // namespace tessalin::vulkan::testing
