#pragma once

#include <cstdint>
#include <optional>

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// The first byte of a FLAC metadata block's header (the last-block flag and the block's type) that
// FFmpeg is shown in place of `header`'s: a comment block (VORBIS_COMMENT) or a picture (PICTURE)
// reads as padding, which FFmpeg skips unread; the flag stays. None for the other blocks, which
// the decoder needs (STREAMINFO) or FFmpeg reads in bounded time.
std::optional<std::uint8_t> hidden_flac_block(std::uint8_t header);

// Hides the comment and picture blocks of a FLAC stream ("fLaC" and its metadata blocks, up to the
// one flagged last); the walk stops at a block that runs past the end.
void hide_flac_blocks(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
