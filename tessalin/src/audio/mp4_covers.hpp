#pragma once

#include <cstdint>
#include <vector>

#include "audio/byte_source.hpp"

namespace tessalin {

// The cover pictures of an MP4 file (M4A, MP4, MOV): the offset of each picture's type field, in
// the `data` boxes of the iTunes metadata's `covr` item (under the movie or a track). FFmpeg's MP4
// reader reads every cover whole into one block while it opens the file, and fails the file where
// the block is refused; it skips, unread, a picture whose type it does not know, such as one whose
// field is blanked. Nothing for any other file; the source is left at its start.
std::vector<std::int64_t> mp4_cover_type_fields(ByteSource& source);

}  // namespace tessalin
