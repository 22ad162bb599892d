#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessalin {

// Bytes that a stream reads in place of its own: what a reader above it is shown of a structure
// it should skip (see metadata_scan). The stream itself is never changed.
class ByteOverlay {
public:
    // From now on the bytes at `offset` read as `bytes`. A replacement that would overlap one
    // made before is not made.
    void replace(std::int64_t offset, std::span<const std::uint8_t> bytes);

    // Writes the replaced bytes among the `count` at `start` into `buffer`, which holds them.
    void apply(std::uint8_t* buffer, std::int64_t start, std::int64_t count) const;

    bool empty() const { return replacements_.empty(); }

private:
    struct Replacement {
        std::int64_t offset = 0;
        std::size_t length = 0;
        std::size_t at = 0;  // in bytes_
        std::int64_t end() const { return offset + static_cast<std::int64_t>(length); }
    };
    std::vector<Replacement> replacements_;  // by offset, none overlapping
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tessalin
