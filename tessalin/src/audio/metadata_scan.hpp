#pragma once

#include "audio/byte_source.hpp"

namespace tessalin {

// Shows FFmpeg the clip in `source` without the metadata structures it would parse and a voice
// clip does not need: tag lists, which FFmpeg stores each entry of after a search through those
// before it, cover pictures and attachments, which it reads whole, and chapters. Each structure
// reads as one that FFmpeg skips unread (see the scans of each container), the ID3v2 tags at the
// start of any file and an APEv2 tag at the end of MP3 or ADTS audio lie outside the stream it
// reads, and the file itself is never changed. What the decoder needs is never hidden. Each scan
// is bounded in what it visits (kMostScanVisits) and stops at a structure that does not hold
// together; what it leaves is read by FFmpeg as before. The source is left at its start.
void hide_metadata(ByteSource& source);

}  // namespace tessalin
