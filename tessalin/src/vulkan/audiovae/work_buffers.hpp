#pragma once

// The buffers of the audio VAE's passes on the device, kept between calls and grown to the
// longest call so far; the encoder and the decoder run one after the other and share them. Each is
// one allocation, within the device's largest; the kernels bind them a range of rows at a time.

#include <cstdint>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

// In f32 elements.
struct WorkSizes {
    std::uint64_t stream = 0;  // the activation between stages
    std::uint64_t work = 0;    // a stage's operand or inner activation, and the pass's output
    std::uint64_t inner = 0;   // a dense residual unit's first convolution
    std::uint64_t inputs = 0;  // what goes up: latents and noise, or samples
    std::uint64_t outputs = 0; // what comes back: samples, or latents
};

class WorkBuffers {
public:
    // Grows every buffer smaller than `sizes` asks (dropping its old contents).
    Result<void> reserve(Device& device, const WorkSizes& sizes);

    BufferView stream() const { return stream_.view(); }
    BufferView work() const { return work_.view(); }
    BufferView inner() const { return inner_.view(); }
    BufferView inputs() const { return inputs_.view(); }
    const DeviceBuffer& upload() const { return upload_; }      // host-visible, the inputs' source
    const DeviceBuffer& readback() const { return readback_; }  // host-visible, the outputs

private:
    DeviceBuffer stream_;
    DeviceBuffer work_;
    DeviceBuffer inner_;
    DeviceBuffer inputs_;
    DeviceBuffer upload_;
    DeviceBuffer readback_;
};

}  // namespace tessalin::vulkan
