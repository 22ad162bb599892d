#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/byte_source.hpp"

namespace tessalin {

// A real clip's structures (boxes, blocks, chunks, elements, pages) number in the dozens, a long
// Ogg or Matroska clip's pages or clusters in the thousands, and a tag list that is one structure
// per tag (MP4 items) in the tens of thousands at most; a scan of a crafted file of more stops
// after this many and leaves the rest to FFmpeg (and the work budget). Each visit reads a few bytes.
inline constexpr int kMostScanVisits = 1 << 20;

// What the metadata scans read a source through, before FFmpeg reads it: bytes at given offsets,
// read from the source a small window at a time (the structures a scan visits lie close together),
// and a count of the structures visited.
class ScanReader {
public:
    // The stream's size is taken now: it is not narrowed while the reader reads it.
    explicit ScanReader(ByteSource& source);

    // The stream's size (0 where it cannot be told).
    std::int64_t size() const { return size_; }
    // The `into.size()` bytes at `at`, all of them or false (the stream is shorter).
    bool read(std::int64_t at, std::span<std::uint8_t> into);
    // One more structure is visited: false once the scan has visited as many as it may.
    bool visit() { return visits_left_-- > 0; }
    // Whether the scan has visited as many structures as it may: what it found is then not all.
    bool exhausted() const { return visits_left_ < 0; }

private:
    // Reads the `into.size()` bytes at `at` from the source itself.
    bool read_source(std::int64_t at, std::span<std::uint8_t> into);

    ByteSource& source_;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> window_;
    std::int64_t window_at_ = 0;
    int visits_left_ = kMostScanVisits;
};

// Unsigned numbers of `bytes.size()` bytes (at most 8), most or least significant byte first.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes);
std::uint64_t little_endian(std::span<const std::uint8_t> bytes);

// The four bytes of a four-character code such as "LIST", as a number in their order.
constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

}  // namespace tessalin
