#pragma once

// A pass's scratch on the device: f32 values kept from call to call and grown to the largest
// call. Growing drops the old buffer, which recorded work may still read: the stream is waited
// for first (this happens when a generation is larger than every one before it).

#include <cstdint>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

class WorkBuffer {
public:
    // At least `elements` f32 values. `fresh` says whether the buffer is new (its contents
    // undefined).
    struct Reserved {
        BufferView view;
        bool fresh = false;
    };
    Result<Reserved> reserve(CommandStream& stream, std::uint64_t elements);

    // `rows` packed rows of `cols` values from the start; reserve them first.
    Activations rows(std::uint32_t rows, std::uint32_t cols) const {
        return Activations::packed(buffer_.view(), rows, cols);
    }
    BufferView view() const { return buffer_.view(); }

private:
    DeviceBuffer buffer_;
};

}  // namespace tessalin::vulkan
