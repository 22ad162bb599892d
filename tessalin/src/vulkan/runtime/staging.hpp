#pragma once

// Bulk uploads (the weights at load) through a bounded staging buffer: the host makes each chunk
// in host-visible memory and a copy moves it to its place on the device, two chunks in flight, so
// no tensor is ever whole on the host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

class Uploader {
public:
    // Writes the bytes [offset, offset + out.size()) of what is uploaded into `out`.
    using Producer = std::function<Result<void>(std::uint64_t offset, std::span<std::byte> out)>;

    static constexpr std::uint64_t kDefaultChunkBytes = std::uint64_t{16} << 20;

    // `chunk_bytes` (rounded up to 4) per staging half, two halves in all.
    static Result<Uploader> create(CommandStream& stream, std::uint64_t chunk_bytes = kDefaultChunkBytes);

    // Fills `dst` chunk by chunk with what `produce` writes: each chunk is made in a free half and
    // its copy submitted at once, so the host makes the next chunk while the device copies this
    // one. The producer's error ends the upload (copies submitted before it still run).
    Result<void> write(BufferView dst, const Producer& produce);
    // Waits for every copy so far.
    Result<void> finish();

    std::uint64_t staging_bytes() const { return 2 * chunk_bytes_; }

private:
    Uploader() = default;
    CommandStream* stream_ = nullptr;
    DeviceBuffer halves_[2];
    std::uint64_t chunk_bytes_ = 0;
    int next_ = 0;
    std::uint64_t copied_by_[2] = {0, 0};  // the submission that last copied from each half
};

}  // namespace tessalin::vulkan
