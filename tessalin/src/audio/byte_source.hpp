#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

    // From now on the `length` bytes at `offset` read as zeros: what the reader above must not see.
    void blank(std::int64_t offset, std::int64_t length);

private:
    struct Range {
        std::int64_t offset = 0;
        std::int64_t length = 0;
    };
    // Zeros the blanked bytes among the `count` just read into `buffer` from `start` on.
    void apply_blanks(std::uint8_t* buffer, std::int64_t start, std::int64_t count) const;

    explicit ByteSource(platform::CFile file);
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

    platform::CFile file_;             // the path form
    std::vector<std::uint8_t> bytes_;  // the in-memory form, when file_ is empty
    std::int64_t position_ = 0;
    std::vector<Range> blanks_;
};

}  // namespace tessalin
