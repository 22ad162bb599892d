#pragma once

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// Hides the tags in the header packets of an Ogg stream's logical streams, in every chained link:
// the comment header of Vorbis, Opus, Speex and Theora reads as holding no comments (its vendor
// string kept), and the comment and picture blocks of FLAC read as padding (see flac_blocks). FFmpeg
// checks every page's CRC and drops a page that fails it, so each page with a byte hidden reads
// with its CRC computed again; a page whose own CRC fails is left as it is. The other packets (the
// codec setup among them) are never touched. The walk goes from page to page and stops where the
// pages do not follow one another (a damaged or truncated page); the streams of other
// codecs are left as they are.
void hide_ogg_comments(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
