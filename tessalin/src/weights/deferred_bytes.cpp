/*
 * Holds tensor bytes as a size plus a writer that makes any byte range on demand, and checks
 * asked-for ranges without overflow. write_in_units makes an arbitrary byte range out of a writer
 * that can only make whole units. copy_in_chunks copies mapped bytes in fixed chunks through
 * for_each_chunk_or_fail.
 */
#include "weights/deferred_bytes.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "weights/parallel_chunks.hpp"

namespace tessalin {

namespace {
// 2 << 20 bytes, which is 2 MiB per copy chunk.
constexpr std::size_t kCopyChunkBytes = std::size_t{2} << 20;
}  // namespace

DeferredBytes::DeferredBytes(std::size_t size, Writer write)
    : size_(size), write_(std::make_shared<const Writer>(std::move(write))) {}

Result<void> DeferredBytes::write_into(std::span<std::byte> out) const {
    // With no writer or a size of zero, the call succeeds and `out` is left as it was.
    if (write_ && out.size() == size_ && size_ > 0) return (*write_)(0, out);
    return {};
}

Result<void> DeferredBytes::write_range(std::size_t offset, std::span<std::byte> out) const {
    // The range is checked before the writer's presence, so an out-of-range request fails even
    // when there is nothing to write.
    if (auto within = check_byte_range(offset, out.size(), size_); !within) return within;
    if (!write_ || out.empty()) return {};
    return (*write_)(offset, out);
}

Result<std::vector<std::byte>> DeferredBytes::materialize() const {
    // The vector is zero-filled first. When no writer is present, the result is size() zero bytes.
    std::vector<std::byte> bytes(size_);
    if (auto written = write_into(bytes); !written) return std::unexpected(std::move(written).error());
    return bytes;
}

Result<void> check_byte_range(std::size_t offset, std::size_t length, std::size_t size) {
    // offset is compared with size before it is subtracted, so offset + length is never formed and
    // cannot wrap. For example, with size 100, offset 90 and length 20, 20 is more than 10, so the
    // call fails.
    if (offset <= size && length <= size - offset) return {};
    return std::unexpected(
        VoxCpmError::other(fmt::format("bytes {} to {} asked of a tensor of {} bytes", offset, offset + length, size)));
}

Result<void> write_in_units(std::size_t unit, std::size_t offset, std::span<std::byte> out, const UnitWriter& whole) {
    // A zero unit or an empty span succeeds with nothing written.
    if (unit == 0 || out.empty()) return {};
    // Worked case: unit 4, offset 6, 11 bytes. The head copies bytes 2 to 3 of unit 1. Units 2 and
    // 3 are then written straight into out. Byte 0 of unit 4 comes last, which covers bytes 6 to
    // 16.
    std::size_t first = offset / unit;
    std::vector<std::byte> scratch;
    // One unit made whole into the scratch, and `length` bytes of it from `from` on copied out.
    const auto part_of_unit = [&](std::size_t from, std::size_t length) -> Result<void> {
        scratch.resize(unit);
        if (auto made = whole(first, scratch); !made) return made;
        std::memcpy(out.data(), scratch.data() + from, length);
        out = out.subspan(length);
        ++first;
        return {};
    };
    if (const std::size_t head = offset % unit; head != 0) {
        if (auto made = part_of_unit(head, std::min(unit - head, out.size())); !made) return made;
    }
    // Whole units in the middle are written straight into the caller's span with no scratch copy.
    if (const std::size_t units = out.size() / unit; units > 0) {
        if (auto made = whole(first, out.first(units * unit)); !made) return made;
        out = out.subspan(units * unit);
        first += units;
    }
    if (!out.empty()) return part_of_unit(0, out.size());
    return {};
}

Result<void> copy_in_chunks(const MappedBytes& from, std::size_t offset, std::span<std::byte> to) {
    // An offset at or past the end of `from` makes the count zero, so nothing is copied. Bytes of
    // `to` beyond what is available are left untouched.
    const std::size_t available = from.size() > offset ? from.size() - offset : 0;
    return for_each_chunk_or_fail(std::min(to.size(), available), kCopyChunkBytes,
                                  [&](std::size_t, std::size_t begin, std::size_t end) {
                                      // begin and end are positions within `to`, so the source
                                      // position is shifted by offset.
                                      return from.copy_out(offset + begin, to.subspan(begin, end - begin));
                                  });
}

}  // namespace tessalin
