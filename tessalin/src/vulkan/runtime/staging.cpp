/*
 * Uploads device buffers through two host-visible staging halves that take turns. Each chunk waits
 * until its half's previous copy has finished, is written by the producer, and is copied and
 * submitted at once. The submission number for each half is kept, so `finish` can wait for the
 * last copy of all.
 */
#include "vulkan/runtime/staging.hpp"

#include <algorithm>

namespace tessalin::vulkan {

Result<Uploader> Uploader::create(CommandStream& stream, std::uint64_t chunk_bytes) {
    Uploader uploader;
    uploader.stream_ = &stream;
    // Rounds up to a multiple of 4 with a floor of 4. For example, 10 gives 12 and 0 gives 4. This
    // keeps every chunk offset a multiple of the element widths.
    uploader.chunk_bytes_ = (std::max<std::uint64_t>(chunk_bytes, 4) + 3) / 4 * 4;
    for (DeviceBuffer& half : uploader.halves_) {
        auto buffer = stream.device().allocate(uploader.chunk_bytes_, MemoryKind::Upload);
        if (!buffer) return std::unexpected(buffer.error());
        half = std::move(*buffer);
    }
    return uploader;
}

Result<void> Uploader::write(BufferView dst, const Producer& produce) {
    // For example, 40 MiB with 16 MiB chunks gives chunks of 16, 16 and 8 MiB in halves 0, 1 and
    // 0, and the third waits for the first copy to finish. `next_` carries over between calls, so
    // the alternation continues from one `dst` to the next.
    for (std::uint64_t offset = 0; offset < dst.size; offset += chunk_bytes_) {
        const std::uint64_t bytes = std::min(chunk_bytes_, dst.size - offset);
        const int half = next_;
        next_ ^= 1;
        // The half's last copy must be done before the host writes over it.
        if (auto waited = stream_->wait_for(copied_by_[half]); !waited) return waited;
        DeviceBuffer& staging = halves_[half];
        if (auto made = produce(offset, std::span<std::byte>(staging.mapped(), bytes)); !made) return made;
        stream_->copy(staging.view().slice(0, bytes), dst.slice(offset, bytes));
        if (auto submitted = stream_->submit(); !submitted) return submitted;
        copied_by_[half] = stream_->last_submission();
        stream_->count_uploaded_bytes(bytes);
    }
    return {};
}

// Waits for the larger of the two halves' last submission numbers.
Result<void> Uploader::finish() { return stream_->wait_for(std::max(copied_by_[0], copied_by_[1])); }

}  // namespace tessalin::vulkan
