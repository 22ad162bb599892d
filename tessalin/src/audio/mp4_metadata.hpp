#pragma once

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// Hides the metadata of an MP4 stream (M4A, MP4, MOV): each `udta` and `meta` box at the top, in
// the movie, in its tracks and in their media and media information reads as `free`, which FFmpeg
// skips unread: iTunes items, cover pictures (which FFmpeg's reader would read whole into one block
// each), chapter lists, QuickTime strings. The sample tables are never touched. FFmpeg takes one
// thing from the tags that bears on the samples: an iTunes `iTunSMPB` item states the encoder's
// priming, which it marks in the first packet as samples to skip. A box that holds one item of the
// kind reads as holding it alone (the handler, the item in its list) and then `free`.
void hide_mp4_metadata(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
