/*
 * Grows each of the six work buffers to at least the size a call asks, in f32 elements,
 * reallocating only a buffer that is missing or too small, so the buffers only ever grow across
 * calls. A request of zero elements leaves its buffer as it is, and one larger than the device's
 * single-allocation limit fails with both sizes in MiB.
 */
#include "vulkan/audiovae/work_buffers.hpp"

#include <fmt/format.h>

namespace tessalin::vulkan {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

Result<void> grow(Device& device, DeviceBuffer& buffer, std::uint64_t elements, MemoryKind kind) {
    const std::uint64_t bytes = elements * sizeof(float);
    // An existing buffer that is large enough is kept with its contents; e.g. asking 1000 elements
    // (4000 bytes) of a 4096-byte buffer allocates nothing.
    if (bytes == 0 || (buffer && buffer.size() >= bytes)) return {};
    const std::uint64_t largest = device.limits().max_memory_allocation_size;
    if (bytes > largest) {
        return std::unexpected(VoxCpmError::other(
            fmt::format("the audio VAE needs {:.1f} MiB in one buffer for this length, more than the Vulkan device "
                        "allocates at once ({:.1f} MiB)",
                        static_cast<double>(bytes) / kMiB, static_cast<double>(largest) / kMiB)));
    }
    // Releasing the old buffer before allocating keeps the two from being held at once; if the
    // allocation then fails, the buffer is left empty.
    buffer = DeviceBuffer{};  // the old one goes first
    auto made = device.allocate(bytes, kind);
    if (!made) return std::unexpected(std::move(made.error()));
    buffer = std::move(*made);
    return {};
}

}  // namespace

Result<void> WorkBuffers::reserve(Device& device, const WorkSizes& sizes) {
    // upload_ takes the inputs' element count as the host-visible source of the device-local
    // inputs buffer. The loop stops at the first failure, and the buffers grown before it stay
    // grown.
    for (auto [buffer, elements, kind] : {std::tuple{&stream_, sizes.stream, MemoryKind::Device},
                                          std::tuple{&work_, sizes.work, MemoryKind::Device},
                                          std::tuple{&inner_, sizes.inner, MemoryKind::Device},
                                          std::tuple{&inputs_, sizes.inputs, MemoryKind::Device},
                                          std::tuple{&upload_, sizes.inputs, MemoryKind::Upload},
                                          std::tuple{&readback_, sizes.outputs, MemoryKind::Readback}}) {
        if (auto grown = grow(device, *buffer, elements, kind); !grown) return grown;
    }
    return {};
}

}  // namespace tessalin::vulkan
