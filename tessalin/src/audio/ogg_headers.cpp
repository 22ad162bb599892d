#include "audio/ogg_headers.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/flac_blocks.hpp"

namespace tessalin {

namespace {

constexpr std::int64_t kPageHeaderSize = 27;
constexpr std::int64_t kCrcField = 22;
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kFirstPage = 0x02;
constexpr std::uint8_t kLastPage = 0x04;
// Streams of one link are multiplexed side by side; more than this many at once are not followed.
constexpr std::size_t kMostStreams = 64;

// Ogg's CRC-32: polynomial 0x04c11db7, most significant bit first, from 0, nothing added at the end.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        table[byte] = crc;
    }
    return table;
}();

// The CRC of a page, computed with its CRC field as zeros.
std::uint32_t page_crc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const bool in_field = i >= kCrcField && i < kCrcField + 4;
        crc = crc << 8 ^ kCrcTable[(crc >> 24) ^ (in_field ? 0u : page[i])];
    }
    return crc;
}

enum class Codec { Vorbis, Opus, Speex, Theora, Flac };

// What a comment header starts with (Speex's with nothing), before the vendor string's length, the string and the count
// of comments.
std::string_view comment_prefix(Codec codec) {
    switch (codec) {
        case Codec::Vorbis: return {"\x03vorbis", 7};
        case Codec::Opus: return "OpusTags";
        case Codec::Theora: return {"\x81theora", 7};
        default: return "";
    }
}

// The bytes of a packet on one page.
struct Piece {
    std::int64_t at = 0;
    std::int64_t length = 0;
    std::int64_t page = 0;  // where the page starts
    std::int64_t page_end = 0;
};

// One logical stream of audio whose header packets are followed.
struct Stream {
    std::uint32_t serial = 0;
    Codec codec = Codec::Vorbis;
    int packet = 0;  // the index of the packet being gathered
    std::vector<Piece> pieces;  // its bytes so far
    std::int64_t length = 0;
    bool examined = false;   // what the packet holds was seen to
    std::optional<std::int64_t> count_at;  // where the comment count is in the comment header
    int headers_left = 0;    // FLAC: the metadata packets still to come, where the first says
    bool done = false;
};

// The codec of a stream from the start of its first packet, where it is one whose tags are hidden:
// the audio codecs, and Theora, whose comments FFmpeg reads as well though its video goes unused.
std::optional<Codec> codec_of(std::span<const std::uint8_t> start, int& flac_headers) {
    const std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    if (text.starts_with(std::string_view("\x01vorbis", 7))) return Codec::Vorbis;
    if (text.starts_with("OpusHead")) return Codec::Opus;
    if (text.starts_with("Speex   ")) return Codec::Speex;
    if (text.starts_with(std::string_view("\x80theora", 7))) return Codec::Theora;
    // "\x7f" "FLAC", the mapping's version (two bytes), the count of header packets that follow.
    if (text.starts_with("\x7f" "FLAC") && start.size() >= 9) {
        flac_headers = static_cast<int>(big_endian(start.subspan(7, 2)));
        return Codec::Flac;
    }
    return std::nullopt;
}

class OggWalk {
public:
    OggWalk(ScanReader& reader, ByteOverlay& overlay) : reader_(reader), overlay_(overlay) {}

    void run() {
        for (std::int64_t at = 0; at < reader_.size() && reader_.visit();) {
            const std::optional<std::int64_t> end = page(at);
            if (!end) break;
            at = *end;
        }
        hide_edited_pages();
    }

private:
    // Follows the page at `at`; where the next one starts, none where this is no page.
    std::optional<std::int64_t> page(std::int64_t at) {
        std::array<std::uint8_t, kPageHeaderSize> header{};
        if (!reader_.read(at, header)) return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(header.data()), 4) != "OggS" || header[4] != 0)
            return std::nullopt;
        std::array<std::uint8_t, 255> lacing{};
        const std::span<std::uint8_t> segments(lacing.data(), header[26]);
        if (!reader_.read(at + kPageHeaderSize, segments)) return std::nullopt;
        const std::int64_t payload = at + kPageHeaderSize + static_cast<std::int64_t>(segments.size());
        std::int64_t end = payload;
        for (std::uint8_t length : segments) end += length;
        if (end > reader_.size()) return std::nullopt;

        const std::uint8_t flags = header[5];
        const auto serial = static_cast<std::uint32_t>(little_endian(std::span(header).subspan(14, 4)));
        if (flags & kFirstPage) begin_stream(serial, payload, segments);
        Stream* stream = find(serial);
        if (stream == nullptr) return end;
        // A packet goes on only on a page marked as going on with it.
        if (((flags & kContinued) != 0) != (stream->length > 0)) stream->done = true;
        std::int64_t cursor = payload;
        for (std::uint8_t length : segments) {
            if (stream->done) break;
            if (length > 0) {
                if (!stream->pieces.empty() && stream->pieces.back().page == at)
                    stream->pieces.back().length += length;
                else
                    stream->pieces.push_back({cursor, length, at, end});
                stream->length += length;
                cursor += length;
            }
            examine(*stream, length < 255);
            if (length < 255) next_packet(*stream);
        }
        if (stream->done || (flags & kLastPage)) forget(serial);
        return end;
    }

    void begin_stream(std::uint32_t serial, std::int64_t payload, std::span<const std::uint8_t> segments) {
        forget(serial);
        std::int64_t first = 0;  // the first packet's bytes on this page
        for (std::uint8_t length : segments) {
            first += length;
            if (length < 255) break;
        }
        std::array<std::uint8_t, 9> start{};
        const auto known = static_cast<std::size_t>(std::min<std::int64_t>(first, start.size()));
        if (!reader_.read(payload, std::span(start).first(known))) return;
        int flac_headers = 0;
        const std::optional<Codec> codec = codec_of(std::span(start).first(known), flac_headers);
        if (!codec || streams_.size() >= kMostStreams) return;
        Stream& stream = streams_.emplace_back();
        stream.serial = serial;
        stream.codec = *codec;
        stream.headers_left = flac_headers;
    }

    Stream* find(std::uint32_t serial) {
        for (Stream& stream : streams_)
            if (stream.serial == serial) return &stream;
        return nullptr;
    }

    void forget(std::uint32_t serial) {
        std::erase_if(streams_, [serial](const Stream& stream) { return stream.serial == serial; });
    }

    void next_packet(Stream& stream) {
        ++stream.packet;
        stream.pieces.clear();
        stream.length = 0;
        stream.examined = false;
        stream.count_at.reset();
    }

    // Looks at the packet gathered so far (`complete` once it ends), and hides what it holds once
    // enough of it is there. The first packet (the codec's identification) is left as it is.
    void examine(Stream& stream, bool complete) {
        if (stream.packet == 0 || stream.examined) return;
        if (stream.codec == Codec::Flac) {
            examine_flac_block(stream);
        } else {
            examine_comments(stream, complete);
        }
    }

    // A FLAC metadata block in a packet of its own, up to the one flagged last.
    void examine_flac_block(Stream& stream) {
        std::array<std::uint8_t, 1> header{};
        if (!read_packet(stream, 0, header)) return;
        stream.examined = true;
        if (header[0] == 0xff) {  // a frame: the metadata has ended
            stream.done = true;
            return;
        }
        if (const std::optional<std::uint8_t> hidden = hidden_flac_block(header[0])) edit(stream, 0, *hidden);
        if ((header[0] & 0x80) != 0 || (stream.headers_left > 0 && --stream.headers_left == 0)) stream.done = true;
    }

    // The comment header, the second packet: its count reads as 0.
    void examine_comments(Stream& stream, bool complete) {
        if (!stream.count_at) {
            const std::string_view prefix = comment_prefix(stream.codec);
            std::array<std::uint8_t, 12> start{};
            const std::span<std::uint8_t> head = std::span(start).first(prefix.size() + 4);
            if (read_packet(stream, 0, head)) {
                if (std::string_view(reinterpret_cast<const char*>(head.data()), prefix.size()) != prefix) {
                    stream.done = true;
                    return;
                }
                const auto vendor = static_cast<std::int64_t>(little_endian(head.subspan(prefix.size(), 4)));
                stream.count_at = static_cast<std::int64_t>(head.size()) + vendor;
            }
        }
        std::array<std::uint8_t, 4> count{};
        if (stream.count_at && read_packet(stream, *stream.count_at, count)) {
            stream.examined = true;
            stream.done = true;
            if (little_endian(count) != 0)
                for (std::int64_t i = 0; i < 4; ++i) edit(stream, *stream.count_at + i, 0);
            return;
        }
        if (complete) stream.done = true;  // too short to hold a count
    }

    // The packet's bytes at `offset`, where it has them yet.
    bool read_packet(const Stream& stream, std::int64_t offset, std::span<std::uint8_t> into) {
        if (offset + static_cast<std::int64_t>(into.size()) > stream.length) return false;
        std::size_t done = 0;
        for (const Piece& piece : stream.pieces) {
            if (done == into.size()) break;
            if (offset >= piece.length) {
                offset -= piece.length;
                continue;
            }
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(piece.length - offset, static_cast<std::int64_t>(into.size() - done)));
            if (!reader_.read(piece.at + offset, into.subspan(done, count))) return false;
            done += count;
            offset = 0;
        }
        return done == into.size();
    }

    // The packet's byte at `offset` is to read as `value`.
    void edit(const Stream& stream, std::int64_t offset, std::uint8_t value) {
        for (const Piece& piece : stream.pieces) {
            if (offset < piece.length) {
                PageEdits& page = edits_[piece.page];
                page.end = piece.page_end;
                page.bytes.push_back({piece.at + offset, value});
                return;
            }
            offset -= piece.length;
        }
    }

    // Each page with bytes to hide reads with them and its CRC computed again, where its own holds.
    void hide_edited_pages() {
        std::vector<std::uint8_t> page;
        for (const auto& [at, edits] : edits_) {
            page.resize(static_cast<std::size_t>(edits.end - at));
            if (!reader_.read(at, page)) continue;
            if (page_crc(page) != little_endian(std::span(page).subspan(kCrcField, 4))) continue;
            for (const auto& [offset, value] : edits.bytes) page[static_cast<std::size_t>(offset - at)] = value;
            const std::uint32_t crc = page_crc(page);
            for (std::size_t i = 0; i < 4; ++i) page[kCrcField + i] = static_cast<std::uint8_t>(crc >> (8 * i));
            overlay_.replace(at + kCrcField, std::span(page).subspan(kCrcField, 4));
            for (const auto& [offset, value] : edits.bytes) overlay_.replace(offset, std::array{value});
        }
    }

    struct ByteEdit {
        std::int64_t offset = 0;
        std::uint8_t value = 0;
    };
    struct PageEdits {
        std::int64_t end = 0;
        std::vector<ByteEdit> bytes;
    };

    ScanReader& reader_;
    ByteOverlay& overlay_;
    std::vector<Stream> streams_;
    std::map<std::int64_t, PageEdits> edits_;  // by where their page starts
};

}  // namespace

void hide_ogg_comments(ScanReader& reader, ByteOverlay& overlay) { OggWalk(reader, overlay).run(); }

}  // namespace tessalin
