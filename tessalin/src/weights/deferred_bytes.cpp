#include "weights/deferred_bytes.hpp"

#include <algorithm>

#include "weights/parallel_chunks.hpp"

namespace tessalin {

namespace {
constexpr std::size_t kCopyChunkBytes = std::size_t{2} << 20;
}  // namespace

DeferredBytes::DeferredBytes(std::size_t size, Writer write)
    : size_(size), write_(std::make_shared<const Writer>(std::move(write))) {}

Result<void> DeferredBytes::write_into(std::span<std::byte> out) const {
    if (write_ && out.size() == size_ && size_ > 0) return (*write_)(out);
    return {};
}

Result<std::vector<std::byte>> DeferredBytes::materialize() const {
    std::vector<std::byte> bytes(size_);
    if (auto written = write_into(bytes); !written) return std::unexpected(std::move(written).error());
    return bytes;
}

Result<void> copy_in_chunks(const MappedBytes& from, std::span<std::byte> to) {
    return for_each_chunk_or_fail(std::min(to.size(), from.size()), kCopyChunkBytes,
                                  [&](std::size_t, std::size_t begin, std::size_t end) {
                                      return from.copy_out(begin, to.subspan(begin, end - begin));
                                  });
}

}  // namespace tessalin
