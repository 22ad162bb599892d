#pragma once

// Small helpers of the Vulkan tests: buffers made from host values, and the values read back.

#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan::testing {

inline DeviceBuffer allocate_or_fail(Device& device, std::uint64_t bytes, MemoryKind kind) {
    auto buffer = device.allocate(bytes, kind);
    EXPECT_TRUE(buffer.has_value()) << buffer.error().message();
    return buffer ? std::move(*buffer) : DeviceBuffer();
}

// A device buffer holding `values`, put there by an update in the stream's batch.
template <class T>
DeviceBuffer device_buffer_of(CommandStream& stream, std::span<const T> values) {
    DeviceBuffer buffer = allocate_or_fail(stream.device(), values.size_bytes(), MemoryKind::Device);
    stream.update(buffer.view().slice(0, values.size_bytes()), std::as_bytes(values));
    return buffer;
}

// The first `count` values of `view`, copied back after a wait.
template <class T>
std::vector<T> read_values(CommandStream& stream, BufferView view, std::size_t count) {
    DeviceBuffer host = allocate_or_fail(stream.device(), count * sizeof(T), MemoryKind::Readback);
    stream.read_back(view.slice(0, count * sizeof(T)), host.view());
    auto waited = stream.wait();
    EXPECT_TRUE(waited.has_value()) << waited.error().message();
    host.invalidate_for_host();
    std::vector<T> values(count);
    std::memcpy(values.data(), host.mapped(), count * sizeof(T));
    return values;
}

}  // namespace tessalin::vulkan::testing
