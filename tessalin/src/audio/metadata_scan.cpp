/*
 * Reads the first twelve bytes to choose a container scan, which records in a ByteOverlay what to
 * hide; the overlay is laid over the source only after that scan returns. A leading ID3v2 tag is
 * removed first by narrowing, so every later offset counts from past it. MPEG and ADTS streams are
 * narrowed instead of overlaid.
 */
#include "audio/metadata_scan.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "audio/caf_chunks.hpp"
#include "audio/flac_blocks.hpp"
#include "audio/iff_chunks.hpp"
#include "audio/matroska_elements.hpp"
#include "audio/mp4_metadata.hpp"
#include "audio/ogg_headers.hpp"
#include "audio/scan_reader.hpp"
#include "audio/stream_end_tags.hpp"

namespace tessalin {

namespace {

// Whether a stream starting with `start` begins with a box of the MP4 family.
bool starts_an_mp4_file(std::string_view start) {
    // The type sits at bytes 4 to 7, after the 4-byte size, so fewer than 8 bytes cannot name a
    // box.
    if (start.size() < 8) return false;
    for (std::string_view type : {"ftyp", "moov", "mdat", "free", "skip", "wide"})
        if (start.substr(4, 4) == type) return true;
    return false;
}

// Whether it begins with the sync word of an MPEG audio frame (MP3, MP2) or an ADTS frame.
bool starts_with_a_frame(std::string_view start) {
    // 0xFF, then the top three bits of the next byte set: the sync bits that MPEG audio and ADTS
    // headers share.
    return start.size() >= 2 && static_cast<unsigned char>(start[0]) == 0xFF &&
           (static_cast<unsigned char>(start[1]) & 0xE0) == 0xE0;
}

}  // namespace

void hide_metadata(ByteSource& source) {
    {
        // Scoped so the reader below is made after the narrowing and sees only what follows the
        // tag.
        ScanReader whole(source);
        if (const std::int64_t start = leading_id3v2_end(whole); start > 0) source.narrow(start, whole.size());
    }
    ScanReader reader(source);
    std::array<std::uint8_t, 12> bytes{};
    // A source shorter than 12 bytes gives only what it has; the tests needing bytes 8 to 11 check
    // the size first.
    const std::size_t known = std::min<std::int64_t>(bytes.size(), reader.size());
    if (!reader.read(0, std::span(bytes).first(known))) return;
    const std::string_view start(reinterpret_cast<const char*>(bytes.data()), known);

    ByteOverlay overlay;
    if (start.starts_with("fLaC")) {
        hide_flac_blocks(reader, overlay);
    } else if (start.starts_with("OggS")) {
        hide_ogg_comments(reader, overlay);
    } else if (start.starts_with("\x1A\x45\xDF\xA3")) {
        hide_matroska_elements(reader, overlay);
    } else if (start.size() >= 12 && start.substr(8, 4) == "WAVE" &&
               (start.starts_with("RIFF") || start.starts_with("RIFX") || start.starts_with("RF64") ||
                start.starts_with("BW64"))) {
        hide_wav_chunks(reader, overlay);
    } else if (start.size() >= 12 && start.starts_with("FORM") && (start.substr(8, 4) == "AIFF" || start.substr(8, 4) == "AIFC")) {
        hide_aiff_chunks(reader, overlay);
    } else if (start.starts_with("caff")) {
        hide_caf_chunks(reader, overlay);
    } else if (starts_an_mp4_file(start)) {
        hide_mp4_metadata(reader, overlay);
    } else if (starts_with_a_frame(start)) {
        // Narrowed to end where the tag starts, so nothing is added to the overlay here.
        if (const std::optional<std::int64_t> end = trailing_apev2_start(reader)) source.narrow(0, *end);
    }
    source.cover(std::move(overlay));
    source.seek(0, SEEK_SET);
}

}  // namespace tessalin
