#pragma once

#include <cstdint>
#include <optional>

#include "audio/scan_reader.hpp"

namespace tessalin {

// Where the ID3v2 tags at the start of a stream end, back to back as FFmpeg reads them whatever
// the container (each with its footer where it flags one): the stream's first byte after them, 0
// without any. A tag that runs past the end of the stream is not counted.
std::int64_t leading_id3v2_end(ScanReader& reader);

// Where an APEv2 tag ends the stream, as FFmpeg's ADTS reader takes one (a footer in the last 32
// bytes, with the header it says it has): the tag's first byte. None without a tag.
std::optional<std::int64_t> trailing_apev2_start(ScanReader& reader);

}  // namespace tessalin
