#pragma once

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// Hides the tags of a CAF stream: its `info` chunk reads as `free`, which FFmpeg skips unread. The
// walk follows the chunks from the description on, behind the data too, and stops at a data chunk
// of unstated size or a chunk that runs past the end.
void hide_caf_chunks(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
