/*
 * Reads a byte source at given offsets for the metadata scans. Reads of up to 64 KiB are served
 * from one cached window, which is refilled at the requested offset whenever a read falls outside
 * it; larger reads go straight to the source. It also decodes unsigned big- or little-endian
 * numbers.
 */
#include "audio/scan_reader.hpp"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
}

namespace tessalin {

namespace {
constexpr std::int64_t kWindowSize = 65536;
}  // namespace

ScanReader::ScanReader(ByteSource& source) : source_(source) {
    const std::int64_t size = source_.seek(0, AVSEEK_SIZE);
    // An unknown or negative size becomes 0, so every nonempty read then fails at the bounds
    // check.
    size_ = size > 0 ? size : 0;
}

bool ScanReader::read(std::int64_t at, std::span<std::uint8_t> into) {
    const auto count = static_cast<std::int64_t>(into.size());
    // The test is written as size_ - at, which cannot overflow once at is known to be
    // non-negative.
    if (at < 0 || count > size_ - at) return false;
    if (count > kWindowSize) return read_source(at, into);
    if (at < window_at_ || at + count > window_at_ + static_cast<std::int64_t>(window_.size())) {
        // The window is cut at the stream's end. With size 70000 and at 10000, the window is 60000
        // bytes, and it still holds the read because the bounds check passed.
        window_.resize(static_cast<std::size_t>(std::min(kWindowSize, size_ - at)));
        window_at_ = at;
        if (!read_source(at, window_)) {
            // An emptied window makes the next read refill it instead of copying from a
            // half-filled buffer.
            window_.clear();
            return false;
        }
    }
    std::copy_n(window_.begin() + (at - window_at_), into.size(), into.begin());
    return true;
}

bool ScanReader::read_source(std::int64_t at, std::span<std::uint8_t> into) {
    if (source_.seek(at, SEEK_SET) != at) return false;
    // Short reads are gathered until all bytes are in; a count of zero or less fails the read.
    for (std::size_t done = 0; done < into.size();) {
        const int count = source_.read(into.data() + done, static_cast<int>(into.size() - done));
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // The first byte ends up most significant: 01 02 gives 0x0102.
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // The walk starts from the last byte: 01 02 gives 0x0201.
    for (std::size_t i = bytes.size(); i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

}  // namespace tessalin
