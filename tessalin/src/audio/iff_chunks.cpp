/*
 * Walks RIFF-style and AIFF chunk lists through the ScanReader and overlays the IDs of tag chunks
 * with JUNK, keeping their sizes, so that the chunk layout does not change. chunk_at reads each
 * 8-byte header, comparing its ID as a big-endian fourcc and reading its size in the form's byte
 * order. Each walk moves on to the next even offset and stops at a failed read, at a chunk past
 * the end, or when the reader's visit returns false.
 */
#include "audio/iff_chunks.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace tessalin {

namespace {

constexpr std::array<std::uint8_t, 4> kJunk = {'J', 'U', 'N', 'K'};
constexpr std::int64_t kChunkHeaderSize = 8;

struct Chunk {
    std::uint32_t id = 0;
    std::int64_t at = 0;
    std::int64_t body = 0;
    // The 32-bit header size; for an RF64 or BW64 data chunk, the ds64 size is used instead.
    std::uint32_t size = 0;  // as stated
};

// The chunk whose header is at `at`: its ID and its size, little- or big-endian.
std::optional<Chunk> chunk_at(ScanReader& reader, std::int64_t at, bool big) {
    std::array<std::uint8_t, kChunkHeaderSize> header{};
    if (!reader.read(at, header)) return std::nullopt;
    // Header bytes 4 to 7 hold the size.
    const std::span<const std::uint8_t> size(header.data() + 4, 4);
    return Chunk{static_cast<std::uint32_t>(big_endian(std::span(header).first(4))), at, at + kChunkHeaderSize,
                 static_cast<std::uint32_t>(big ? big_endian(size) : little_endian(size))};
}

}  // namespace

void hide_wav_chunks(ScanReader& reader, ByteOverlay& overlay) {
    std::array<std::uint8_t, 12> head{};
    if (!reader.read(0, head)) return;
    const auto form = static_cast<std::uint32_t>(big_endian(std::span(head).first(4)));
    // RIFX is the big-endian form, so its chunk sizes are read big-endian.
    const bool big = form == fourcc("RIFX");
    const bool sized_elsewhere = form == fourcc("RF64") || form == fourcc("BW64");
    std::int64_t at = 12;
    // RF64 and BW64 state the data's size in a ds64 chunk first (the RIFF size, the data size,
    // the sample count, a table).
    std::uint64_t data_size = 0;
    if (sized_elsewhere) {
        const std::optional<Chunk> ds64 = chunk_at(reader, at, false);
        std::array<std::uint8_t, 8> size{};
        // The data size is the second 64-bit field, at body + 8; a ds64 shorter than 24 bytes, or
        // any other first chunk, ends the walk before it starts.
        if (!ds64 || ds64->id != fourcc("ds64") || ds64->size < 24 || !reader.read(ds64->body + 8, size)) return;
        data_size = little_endian(size);
        at = ds64->body + ds64->size;
    }
    while (reader.visit()) {
        const std::optional<Chunk> chunk = chunk_at(reader, at, big);
        if (!chunk) return;
        std::int64_t end = chunk->body + chunk->size;
        switch (chunk->id) {
            case fourcc("data"):
                if (sized_elsewhere) {
                    // A data size past the stream's size ends the walk; otherwise the data chunk's
                    // end comes from ds64.
                    if (data_size > static_cast<std::uint64_t>(reader.size())) return;
                    end = chunk->body + static_cast<std::int64_t>(data_size);
                } else if (chunk->size == 0 || chunk->size == 0xFFFFFFFF) {
                    return;  // the data runs to the end
                }
                break;
            case fourcc("LIST"):
            case fourcc("list"):
                // Fewer than 4 bytes cannot hold the list's type, so the walk stops there.
                if (chunk->size < 4) return;
                overlay.replace(chunk->at, kJunk);
                break;
            case fourcc("id3 "):
            case fourcc("ID3 "):
            case fourcc("cue "): overlay.replace(chunk->at, kJunk); break;
            default: break;
        }
        // A chunk that ends at or past the stream's size leaves no room for another header.
        if (end >= reader.size()) return;
        // A chunk ending at 45 is followed by one at 46.
        at = end + (end & 1);  // chunks start on even offsets
    }
}

void hide_aiff_chunks(ScanReader& reader, ByteOverlay& overlay) {
    // FFmpeg reads the chunks the FORM chunk holds.
    const std::optional<Chunk> form = chunk_at(reader, 0, true);
    if (!form) return;
    // Only chunks inside both the FORM's stated size and the stream are walked: a FORM size of
    // 1000 gives a limit of 1008.
    const std::int64_t limit = std::min(form->body + form->size, reader.size());
    // 12 skips the FORM header and its 4-byte form type.
    for (std::int64_t at = 12; reader.visit();) {
        const std::optional<Chunk> chunk = chunk_at(reader, at, true);
        if (!chunk) return;
        const std::int64_t end = chunk->body + chunk->size;
        if (end > limit) return;
        if (chunk->id == fourcc("ID3 ")) overlay.replace(chunk->at, kJunk);
        at = end + (end & 1);
    }
}

}  // namespace tessalin
