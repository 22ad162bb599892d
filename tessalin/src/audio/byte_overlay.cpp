/*
 * Records byte replacements sorted by offset, none overlapping, with their contents appended to
 * one shared buffer, and copies whatever part of them falls in a read range over the bytes read.
 * Because replace refuses any overlap, apply can find its first replacement with one binary search
 * and walk forward from there.
 */
#include "audio/byte_overlay.hpp"

#include <algorithm>
#include <cstring>

namespace tessalin {

void ByteOverlay::replace(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset < 0 || bytes.empty()) return;
    const Replacement replacement{offset, bytes.size(), bytes_.size()};
    // The first replacement that starts after this one; the one before it must end by its start.
    const auto next = std::upper_bound(replacements_.begin(), replacements_.end(), offset,
                                       [](std::int64_t at, const Replacement& r) { return at < r.offset; });
    // A refused replacement leaves both vectors as they were, so every stored `at` still indexes
    // its own bytes.
    if (next != replacements_.end() && next->offset < replacement.end()) return;
    if (next != replacements_.begin() && std::prev(next)->end() > offset) return;
    replacements_.insert(next, replacement);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteOverlay::apply(std::uint8_t* buffer, std::int64_t start, std::int64_t count) const {
    const std::int64_t stop = start + count;
    // The first replacement that ends after `start`.
    auto it = std::upper_bound(replacements_.begin(), replacements_.end(), start,
                               [](std::int64_t at, const Replacement& r) { return at < r.end(); });
    for (; it != replacements_.end() && it->offset < stop; ++it) {
        // Only the overlap is copied: a replacement at 10 of length 4, against a read of 8 bytes
        // at 12, copies bytes 12 and 13 into buffer[0] and buffer[1].
        const std::int64_t from = std::max(it->offset, start);
        const std::int64_t to = std::min(it->end(), stop);
        std::memcpy(buffer + (from - start), bytes_.data() + it->at + (from - it->offset),
                    static_cast<std::size_t>(to - from));
    }
}

}  // namespace tessalin
