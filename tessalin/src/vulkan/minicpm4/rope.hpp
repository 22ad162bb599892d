#pragma once

// The rotary tables of a stack on the device (f32 [max_positions, head_dim], cos and sin, split in
// parts of whole rows like every large parameter), and the rows a dispatch binds: a view of the
// part that holds them all, or, for rows across a seam between parts, a copy of them in a buffer
// of the table's own.

#include <cstdint>
#include <optional>

#include "error/voxcpm_error.hpp"
#include "minicpm4/rope.hpp"
#include "vulkan/kernels/attention.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

class DeviceRotaryTable {
public:
    static Result<DeviceRotaryTable> create(const DeviceWeights& weights, const MiniCpmLongRope& rope);

    // The rows of positions first .. first + count - 1 (below the tables' length).
    Result<RotaryView> rows(CommandStream& stream, std::uint32_t first, std::uint32_t count);

    std::uint32_t positions() const { return cos_.rows; }

private:
    WeightMatrix cos_;
    WeightMatrix sin_;
    WorkBuffer spill_cos_;
    WorkBuffer spill_sin_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> spilled_;  // the rows the copies hold
};

}  // namespace tessalin::vulkan
