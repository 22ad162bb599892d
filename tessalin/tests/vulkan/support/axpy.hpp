#pragma once

// The test shader axpy (y[i] += alpha * x[i] for i < count) as the runtime's tests record it, and
// the values they run it on.

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/test_shaders.hpp"

namespace tessalin::vulkan::testing {

inline constexpr std::uint32_t kAxpyWorkgroup = 64;

struct AxpyPush {
    std::uint32_t count;
    float alpha;
};

inline const Pipeline& axpy(Device& device) {
    auto pipeline = device.pipeline(test_shaders::axpy, {2, sizeof(AxpyPush)}, std::span(&kAxpyWorkgroup, 1));
    EXPECT_TRUE(pipeline.has_value()) << pipeline.error().message();
    return **pipeline;
}

inline Groups axpy_groups(std::uint32_t count) { return {(count + kAxpyWorkgroup - 1) / kAxpyWorkgroup, 1, 1}; }

// y += alpha x over the first `count` values.
inline void record_axpy(CommandStream& stream, BufferView x, BufferView y, std::uint32_t count, float alpha) {
    stream.dispatch(axpy(stream.device()), {{x, Access::Read}, {y, Access::ReadWrite}}, AxpyPush{count, alpha},
                    axpy_groups(count));
}

// Small integers and powers of two: every sum is exact, whatever the device fuses.
inline std::vector<float> ramp(std::uint32_t count, float scale) {
    std::vector<float> values(count);
    for (std::uint32_t i = 0; i < count; ++i) values[i] = scale * static_cast<float>(i % 97);
    return values;
}

}  // namespace tessalin::vulkan::testing
