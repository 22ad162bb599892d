/*
 * Keeps one f32 device buffer that is reused while it is large enough and otherwise replaced after
 * the stream drains.
 */
#include "vulkan/kernels/work_buffer.hpp"

#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

Result<WorkBuffer::Reserved> WorkBuffer::reserve(CommandStream& stream, std::uint64_t elements) {
    // A request for zero elements still allocates one value, 4 bytes.
    const std::uint64_t bytes = (elements == 0 ? 1 : elements) * sizeof(float);
    if (buffer_ && buffer_.size() >= bytes) return Reserved{buffer_.view(), false};
    if (buffer_) {
        if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
        buffer_ = DeviceBuffer();
    }
    auto made = stream.device().allocate(bytes, MemoryKind::Device);
    if (!made) return std::unexpected(made.error());
    buffer_ = std::move(*made);
    return Reserved{buffer_.view(), true};
}

}  // namespace tessalin::vulkan
