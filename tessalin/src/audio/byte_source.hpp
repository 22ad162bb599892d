#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/byte_overlay.hpp"
#include "platform/c_file.hpp"

namespace tessalin {

// A readable, seekable stream of encoded bytes: an open file or a private copy of bytes
// held in memory. Reads and seeks answer in FFmpeg's conventions (negative AVERROR codes),
// so the source can sit directly under an AVIOContext.
class ByteSource {
public:
    static ByteSource from_file(platform::CFile file) { return ByteSource(std::move(file)); }
    static ByteSource from_bytes(std::span<const std::uint8_t> bytes) { return ByteSource(bytes); }

    // Reads up to `size` bytes; the count read, AVERROR_EOF at the end, or an AVERROR code.
    int read(std::uint8_t* buffer, int size);
    // `whence` is SEEK_SET, SEEK_CUR, SEEK_END or AVSEEK_SIZE; the new position, the size,
    // or an AVERROR code.
    std::int64_t seek(std::int64_t offset, int whence);

    // From now on the stream is the bytes it has from `start` up to `end` (positions as they are
    // now), at position 0: what the reader above must not see of its ends.
    void narrow(std::int64_t start, std::int64_t end);
    // From now on the stream reads through `overlay`, whose offsets are the stream's positions (so
    // a stream is narrowed before it is covered).
    void cover(ByteOverlay overlay) { overlay_ = std::move(overlay); }

private:
    explicit ByteSource(platform::CFile file);
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    // The size of the file or the bytes, or an AVERROR code.
    std::int64_t whole_size();

    platform::CFile file_;             // the path form
    std::vector<std::uint8_t> bytes_;  // the in-memory form, when file_ is empty
    std::int64_t start_ = 0;           // where the stream starts in the file or the bytes
    std::int64_t end_ = -1;            // where it ends there; -1 with them
    std::int64_t position_ = 0;        // in the stream
    ByteOverlay overlay_;
};

}  // namespace tessalin
