/*
 * Walks FLAC metadata block headers from just after the 4-byte marker and rewrites the first
 * header byte of comment and picture blocks so that they read as padding, until the block flagged
 * last.
 */
#include "audio/flac_blocks.hpp"

#include <array>

namespace tessalin {

namespace {

constexpr std::uint8_t kLastBlock = 0x80;
constexpr std::uint8_t kPadding = 1;
constexpr std::uint8_t kVorbisComment = 4;
constexpr std::uint8_t kPicture = 6;

}  // namespace

std::optional<std::uint8_t> hidden_flac_block(std::uint8_t header) {
    const std::uint8_t type = header & ~kLastBlock;
    if (type != kVorbisComment && type != kPicture) return std::nullopt;
    // The last-block bit stays and only the 7-bit type changes: 0x84 becomes 0x81.
    return static_cast<std::uint8_t>((header & kLastBlock) | kPadding);
}

void hide_flac_blocks(ScanReader& reader, ByteOverlay& overlay) {
    std::array<std::uint8_t, 4> header{};
    for (std::int64_t at = 4; reader.visit() && reader.read(at, header);) {
        // The size is the 24-bit big-endian length after the type byte, which leaves out the 4
        // header bytes.
        const std::int64_t end = at + 4 + static_cast<std::int64_t>(big_endian(std::span(header).subspan(1)));
        if (end > reader.size()) return;
        if (const std::optional<std::uint8_t> hidden = hidden_flac_block(header[0])) overlay.replace(at, std::array{*hidden});
        if (header[0] & kLastBlock) return;
        at = end;
    }
}

}  // namespace tessalin
