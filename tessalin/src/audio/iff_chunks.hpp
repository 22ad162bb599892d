#pragma once

#include "audio/byte_overlay.hpp"
#include "audio/scan_reader.hpp"

namespace tessalin {

// Hides the tag chunks of a WAV stream (RIFF, RIFX, RF64 or BW64): each `LIST` (INFO tags, cue
// labels), `id3 ` or `ID3 ` (an ID3v2 tag) and `cue ` chunk reads as `JUNK`, which FFmpeg skips
// unread; the format, data, fact and ds64 chunks are never touched. The walk follows the chunks
// as FFmpeg does, behind the data too, and stops at a data chunk of unstated size and at a chunk
// FFmpeg would refuse (a `LIST` too short for its type).
void hide_wav_chunks(ScanReader& reader, ByteOverlay& overlay);

// Hides the ID3v2 tag of an AIFF or AIFF-C stream: its `ID3 ` chunk reads as a chunk of the same
// size that FFmpeg does not know, and skips.
void hide_aiff_chunks(ScanReader& reader, ByteOverlay& overlay);

}  // namespace tessalin
