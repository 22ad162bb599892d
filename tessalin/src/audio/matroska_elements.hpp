#pragma once

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// Hides the Tags, Chapters and Attachments of a Matroska or WebM stream: each of these elements
// of the Segment reads as an element of the same size that FFmpeg does not know, so that it skips
// it unread, wherever it is (in front of the Clusters or behind them, where FFmpeg reaches it
// through the SeekHead). The walk goes from element to element of the Segment, over the Clusters
// of known size; it stops at an element of unknown size (a live stream's Cluster: what follows is
// left as it is) and where the elements do not fit the Segment (a damaged size).
void hide_matroska_elements(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
