/*
 * Builds byte images of clips whose metadata is inflated, either by splicing structures into a
 * clip the caller supplies or by assembling the whole clip, always through ByteWriter chains.
 * Small helpers read and patch big- and little-endian fields in place, encode syncsafe and EBML
 * sizes, and make distinct keys. Each splicing builder then patches the container's own size or
 * checksum fields so the result stays consistent. The Ogg rewrite splits a stream into pages,
 * rebuilds the header packets from their lacing, relaces them, and renumbers and re-checksums
 * every later page.
 */
#include "tag_clips.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "byte_writer.hpp"

namespace tessalin::tag_clips {

namespace {

using crafted::ByteWriter;

// Produces K followed by at least seven zero-padded digits, so i = 42 gives "K0000042"; snprintf
// cuts anything longer than 15 characters to fit the buffer.
std::string key(std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "K%07zu", i);
    return text;
}

// The big-endian number of `size` bytes at `at`.
std::uint64_t be_at(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// Reads from the last byte down, so the byte at `at` ends up lowest: bytes 01 02 with size 2 give
// 0x0201.
std::uint64_t le_at(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// Overwrites existing bytes with the low `size` bytes of value, most significant first; the vector
// must already extend to at + size.
void put_be(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

void put_le(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Uses the fewest bytes that hold the value, and at least one: 1000000 (0xF4240) takes 3 bytes,
// and 0 is written as a single zero byte.
Bytes ebml_uint(std::uint32_t id, std::uint64_t value) {
    int size = 1;
    while (size < 8 && (value >> (8 * size)) != 0) ++size;
    return ebml(id, ByteWriter().be(value, size).take());
}

Bytes ebml_text(std::uint32_t id, std::string_view text) { return ebml(id, ByteWriter().text(text).take()); }

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    ByteWriter out;
    for (auto part : parts) out.raw(part);
    return out.take();
}

// Spreads the low 28 bits of value over four bytes of 7 bits each, highest part first, so every
// byte's top bit stays clear: 300 becomes 00 00 02 2C.
Bytes syncsafe(std::size_t value) {
    return ByteWriter().le((value >> 21) & 0x7f, 1).le((value >> 14) & 0x7f, 1).le((value >> 7) & 0x7f, 1).le(value & 0x7f, 1).take();
}

}  // namespace

Bytes vorbis_comments(std::size_t count, std::string_view vendor) {
    ByteWriter out;
    out.le(vendor.size(), 4).text(vendor).le(count, 4);
    // Every comment is key(i) plus "=x", so for seven-digit keys each length field reads 10.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string comment = key(i) + "=x";
        out.le(comment.size(), 4).text(comment);
    }
    return out.take();
}

// Each metadata block after the 4-byte marker is a header byte (last flag in bit 7, type in the
// low bits), a 24-bit big-endian length, and the body. All blocks are written out again, with the
// last flag set only on the final one.
Bytes flac_with_blocks(std::span<const std::uint8_t> flac, const std::vector<FlacBlock>& blocks) {
    std::vector<FlacBlock> all;
    std::size_t at = 4;
    // Stops after the block flagged last, or when fewer than four header bytes remain.
    for (bool last = false; !last && at + 4 <= flac.size();) {
        last = (flac[at] & 0x80) != 0;
        const auto length = static_cast<std::size_t>(be_at(flac, at + 1, 3));
        all.push_back({static_cast<std::uint8_t>(flac[at] & 0x7f), Bytes(flac.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                                          flac.begin() + static_cast<std::ptrdiff_t>(at + 4 + length))});
        at += 4 + length;
        // Inserting right after the first block is pushed places the caller's blocks directly
        // behind the first block, so they come before the clip's other blocks.
        if (all.size() == 1) all.insert(all.end(), blocks.begin(), blocks.end());
    }
    ByteWriter out;
    out.text("fLaC");
    for (std::size_t i = 0; i < all.size(); ++i)
        out.le(all[i].type | (i + 1 == all.size() ? 0x80 : 0), 1).be(all[i].body.size(), 3).raw(all[i].body);
    // `at` now points just past the last block read, so the frames that follow are copied
    // unchanged behind the rewritten blocks.
    out.raw(flac.subspan(at));
    return out.take();
}

Bytes flac_picture(std::size_t size) {
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // All fields are 32-bit big-endian: type 3, a 9-byte MIME text, an empty description, 1 × 1
    // pixels at depth 24, zero colours, then the data length, and the data is the eight `png`
    // bytes padded with zeros to `size`.
    return ByteWriter()
        .be(3, 4)
        .be(9, 4)
        .text("image/png")
        .be(0, 4)
        .be(1, 4)
        .be(1, 4)
        .be(24, 4)
        .be(0, 4)
        .be(size, 4)
        .raw(png)
        .zeros(size - sizeof png)
        .take();
}

Bytes ogg_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence,
               std::span<const std::uint8_t> lacing, std::span<const std::uint8_t> payload) {
    // Writes the 27-byte header with version 0, a little-endian granule, serial and sequence, and
    // a zero checksum, followed by the lacing table and payload.
    Bytes page = ByteWriter()
                     .text("OggS")
                     .le(0, 1)
                     .le(flags, 1)
                     .le(granule, 8)
                     .le(serial, 4)
                     .le(sequence, 4)
                     .le(0, 4)
                     .le(lacing.size(), 1)
                     .raw(lacing)
                     .raw(payload)
                     .take();
    // The checksum can only be computed once the whole page exists, so it is patched into bytes 22
    // to 25 afterwards.
    put_le(page, 22, ogg_crc(page), 4);
    return page;
}

// Computes an MSB-first CRC with polynomial 0x04c11db7, a zero initial value and no final
// inversion. Bytes 22 to 25 are read as zero, so a page's stored checksum never affects the
// result, and rewriters can recompute it on pages that already carry one.
std::uint32_t ogg_crc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        crc ^= std::uint32_t{i >= 22 && i < 26 ? std::uint8_t{0} : page[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

std::size_t ogg_page_size(std::span<const std::uint8_t> ogg, std::size_t at) {
    // Byte 26 is the segment count; for example, lacing values 255 and 10 give 27 + 2 + 265 = 294
    // bytes.
    std::size_t size = 27 + ogg[at + 26];
    for (std::size_t segment = 0; segment < ogg[at + 26]; ++segment) size += ogg[at + 27 + segment];
    return size;
}

Bytes ogg_replacing_header(std::span<const std::uint8_t> ogg, std::size_t index, std::span<const std::uint8_t> packet,
                           std::optional<std::uint32_t> serial) {
    std::vector<std::span<const std::uint8_t>> pages;
    // Pages are split using their own lacing, and trailing bytes too short for a page header are
    // ignored.
    for (std::size_t at = 0; at + 27 <= ogg.size();) {
        const std::size_t size = ogg_page_size(ogg, at);
        pages.push_back(ogg.subspan(at, size));
        at += size;
    }
    // Without `serial`, the first page's own serial number at offset 14 is kept.
    const auto stream = static_cast<std::uint32_t>(serial.value_or(static_cast<std::uint32_t>(le_at(pages[0], 14, 4))));
    // The header packets after the first, from the pages at granule position 0 that follow it.
    std::vector<Bytes> packets(1);
    std::size_t first_audio_page = 1;
    // Header pages start from the second page and end at the first page whose granule position, at
    // offset 6, is nonzero; that page and all later ones are treated as audio.
    for (; first_audio_page < pages.size() && le_at(pages[first_audio_page], 6, 8) == 0; ++first_audio_page) {
        const auto page = pages[first_audio_page];
        std::size_t at = 27 + page[26];
        for (std::size_t segment = 0; segment < page[26]; ++segment) {
            const std::uint8_t length = page[27 + segment];
            packets.back().insert(packets.back().end(), page.begin() + static_cast<std::ptrdiff_t>(at),
                                  page.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
            // A lacing value below 255 ends a packet, so a fresh empty packet begins; a packet
            // whose length is a multiple of 255 ends on a lacing value of 0.
            if (length < 255) packets.emplace_back();
        }
    }
    packets.pop_back();  // the empty one begun after the last
    // Index 1 names the first packet collected here, the one after the first page's packet. Index
    // 0 wraps to the largest size_t, and at() throws std::out_of_range for it and for any index
    // past the last packet.
    packets.at(index - 1).assign(packet.begin(), packet.end());

    // The first page keeps its bytes and its sequence number; only its serial and checksum change,
    // and the pages after it are numbered from 1.
    Bytes out(pages[0].begin(), pages[0].end());
    put_le(out, 14, stream, 4);
    put_le(out, 22, ogg_crc(out), 4);
    std::uint32_t sequence = 1;
    // Every header packet laced in order, over pages of at most 255 segments.
    Bytes lacing;
    Bytes payload;
    for (const Bytes& header : packets) {
        // A 600-byte packet gets lacing values 255, 255, 90, while a 510-byte one gets 255, 255,
        // 0, where the 0 marks its end.
        lacing.insert(lacing.end(), header.size() / 255, 255);
        lacing.push_back(static_cast<std::uint8_t>(header.size() % 255));
        payload.insert(payload.end(), header.begin(), header.end());
    }
    bool continued = false;
    std::size_t taken = 0;
    // Each page takes up to 255 lacing values. A page whose last value is 255 stops mid-packet, so
    // the next page is flagged 1 to mark it as a continuation.
    for (std::size_t from = 0; from < lacing.size(); from += 255) {
        const auto segments = std::span(lacing).subspan(from, std::min<std::size_t>(255, lacing.size() - from));
        std::size_t size = 0;
        for (std::uint8_t length : segments) size += length;
        const Bytes page = ogg_page(continued ? 1 : 0, 0, stream, sequence++, segments, std::span(payload).subspan(taken, size));
        out.insert(out.end(), page.begin(), page.end());
        taken += size;
        continued = segments.back() == 255;
    }
    // Relacing can change the number of header pages, so the audio pages keep their bodies and
    // granules but take the new serial and the sequence numbers that follow, and then get a fresh
    // checksum.
    for (std::size_t i = first_audio_page; i < pages.size(); ++i) {
        Bytes page(pages[i].begin(), pages[i].end());
        put_le(page, 14, stream, 4);
        put_le(page, 18, sequence++, 4);
        put_le(page, 22, ogg_crc(page), 4);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

Bytes ebml(std::uint32_t id, std::span<const std::uint8_t> body) {
    // The ID keeps between one and four bytes, as many as its value needs, so its own
    // length-marker bits must already be part of `id`.
    int id_size = 1;
    while (id_size < 4 && (id >> (8 * id_size)) != 0) ++id_size;
    int width = 1;
    while (body.size() >= (std::uint64_t{1} << (7 * width)) - 1) ++width;
    return ByteWriter().be(id, id_size).be((std::uint64_t{1} << (7 * width)) | body.size(), width).raw(body).take();
}

Bytes matroska(std::span<const std::uint8_t> before, std::span<const std::uint8_t> middle,
               std::span<const std::uint8_t> after, std::optional<std::uint32_t> seek_to_after) {
    const Bytes header = ebml(0x1A45DFA3, concat({ebml_uint(0x4286, 1), ebml_uint(0x42F7, 1), ebml_uint(0x42F2, 4),
                                                  ebml_uint(0x42F3, 8), ebml_text(0x4282, "matroska"),
                                                  ebml_uint(0x4287, 4), ebml_uint(0x4285, 2)}));
    const Bytes info = ebml(0x1549A966, concat({ebml_uint(0x2AD7B1, 1000000), ebml_text(0x4D80, "crafted"), ebml_text(0x5741, "crafted")}));
    // The frequency is written as the 8-byte big-endian bit pattern of the double 8000.0.
    const Bytes audio = ebml(0xE1, concat({ebml(0xB5, ByteWriter().be(std::bit_cast<std::uint64_t>(8000.0), 8).take()),
                                           ebml_uint(0x9F, 1), ebml_uint(0x6264, 16)}));
    const Bytes track = ebml(0xAE, concat({ebml_uint(0xD7, 1), ebml_uint(0x73C5, 1), ebml_uint(0x83, 2),
                                           ebml_text(0x86, "A_PCM/INT/LIT"), audio}));
    const Bytes tracks = ebml(0x1654AE6B, track);
    // Eight blocks of 1000 samples, 125 ms apart, each of a pattern of its own.
    ByteWriter blocks;
    blocks.raw(ebml_uint(0xE7, 0));
    for (std::size_t i = 0; i < 8; ++i) {
        ByteWriter block;
        // Each block holds the byte 0x81, a 16-bit big-endian time of 125·i, and the byte 0x80,
        // followed by 2000 patterned bytes, enough for 1000 16-bit samples.
        block.le(0x81, 1).be(125 * i, 2).le(0x80, 1);
        for (std::size_t j = 0; j < 2000; ++j) block.le((j * 37 + i * 11) & 0xff, 1);
        blocks.raw(ebml(0xA3, block.take()));
    }
    const Bytes cluster = ebml(0x1F43B675, blocks.take());
    Bytes seek_head;
    if (seek_to_after) {
        auto head = [&](std::uint64_t position) {
            return ebml(0x114D9B74, ebml(0x4DBB, concat({ebml(0x53AB, ByteWriter().be(*seek_to_after, 4).take()),
                                                         ebml(0x53AC, ByteWriter().be(position, 8).take())})));
        };
        // The head is first built with a dummy position; the position field is fixed at 8 bytes,
        // so the real head has the same size. The position is measured from the start of the
        // Segment body, that is, the head plus every element placed before `after`.
        const std::size_t size = head(0).size();
        seek_head = head(size + before.size() + info.size() + tracks.size() + middle.size() + cluster.size());
    }
    return concat({header, ebml(0x18538067, concat({seek_head, before, info, tracks, middle, cluster, after}))});
}

Bytes matroska_tags(std::size_t count) {
    ByteWriter simple;
    // Each simple tag pairs key(i) with the value "x"; all of them sit in one element that also
    // holds an empty element 0x63C0.
    for (std::size_t i = 0; i < count; ++i) simple.raw(ebml(0x67C8, concat({ebml_text(0x45A3, key(i)), ebml_text(0x4487, "x")})));
    return ebml(kMatroskaTags, ebml(0x7373, concat({ebml(0x63C0, {}), simple.take()})));
}

Bytes matroska_chapters(std::size_t count) {
    ByteWriter atoms;
    // The first field counts down from count to 1, which gives the decreasing UIDs; the second
    // field is i·1000.
    for (std::size_t i = 0; i < count; ++i) atoms.raw(ebml(0xB6, concat({ebml_uint(0x73C4, count - i), ebml_uint(0x91, i * 1000)})));
    return ebml(kMatroskaChapters, ebml(0x45B9, atoms.take()));
}

Bytes matroska_attachment(std::size_t size) {
    return ebml(kMatroskaAttachments,
                ebml(0x61A7, concat({ebml_text(0x466E, "cover.png"), ebml_text(0x4660, "image/png"),
                                     ebml(0x465C, Bytes(size, 0x5a)), ebml_uint(0x46AE, 1)})));
}

Bytes id3v2(std::size_t frames, bool footer) {
    ByteWriter body;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::string description = key(i);
        // The frame body is the encoding byte 0, the description, its terminating zero, then "x":
        // 1 + 8 + 1 + 1 = 11 bytes for a seven-digit key.
        const std::size_t size = 1 + description.size() + 1 + 1;
        // Frame sizes are syncsafe, as in version 4, and the two zero bytes after the size are the
        // frame flags.
        body.text("TXXX").raw(syncsafe(size)).le(0, 2).le(0, 1).text(description).le(0, 1).text("x");
    }
    const Bytes frames_bytes = body.take();
    const std::uint8_t flags = footer ? 0x10 : 0;
    ByteWriter out;
    // The version bytes are 4 and 0, and the tag size counts only the frames, not the 10-byte
    // header or footer.
    out.text("ID3").le(4, 1).le(0, 1).le(flags, 1).raw(syncsafe(frames_bytes.size())).raw(frames_bytes);
    // The footer repeats the header's version, flags and size behind the reversed marker.
    if (footer) out.text("3DI").le(4, 1).le(0, 1).le(flags, 1).raw(syncsafe(frames_bytes.size()));
    return out.take();
}

Bytes apev2(std::size_t fields) {
    ByteWriter items;
    // Each item is a 4-byte value length of 1, 4 bytes of zero flags, the key with a zero
    // terminator, and the one-byte value.
    for (std::size_t i = 0; i < fields; ++i) items.le(1, 4).le(0, 4).text(key(i)).le(0, 1).text("x");
    const Bytes body = items.take();
    auto frame = [&](std::uint32_t flags) {
        // Each 32-byte frame holds version 2000, a size counting the items plus one 32-byte frame,
        // the item count, the flags, and 8 zero bytes.
        return ByteWriter().text("APETAGEX").le(2000, 4).le(body.size() + 32, 4).le(fields, 4).le(flags, 4).zeros(8).take();
    };
    // The header comes first and the footer last; their flags differ only in bit 29.
    return concat({frame(0xA0000000u), body, frame(0x80000000u)});
}

Bytes wav_appending(std::span<const std::uint8_t> wav, std::span<const std::uint8_t> chunk) {
    Bytes out(wav.begin(), wav.end());
    // An odd-length file gets one pad byte first, so the new chunk starts on an even offset.
    if (out.size() & 1) out.push_back(0);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The RIFF size at offset 4 counts everything after the first 8 bytes.
    put_le(out, 4, out.size() - 8, 4);
    return out;
}

Bytes cue_chunk(std::size_t count) {
    ByteWriter out;
    // The size is 4 bytes for the count plus 24 for each cue point, each made of six 4-byte
    // fields, with the first field counting down from count.
    out.text("cue ").le(4 + 24 * count, 4).le(count, 4);
    for (std::size_t i = 0; i < count; ++i) out.le(count - i, 4).le(i, 4).text("data").le(0, 4).le(0, 4).le(i, 4);
    return out.take();
}

Bytes id3_chunk(std::span<const std::uint8_t> tag) {
    ByteWriter out;
    out.text("id3 ").le(tag.size(), 4).raw(tag);
    // The pad byte that keeps the next chunk even is not counted in the chunk size.
    if (tag.size() & 1) out.le(0, 1);
    return out.take();
}

Bytes aiff_with_id3(std::span<const std::uint8_t> aiff, std::span<const std::uint8_t> tag) {
    ByteWriter chunk;
    chunk.text("ID3 ").be(tag.size(), 4).raw(tag);
    if (tag.size() & 1) chunk.le(0, 1);
    const Bytes inserted = chunk.take();
    // The chunk goes straight after the 12-byte FORM header, and the FORM size at offset 4 grows
    // by the inserted bytes, pad included.
    Bytes out = concat({aiff.first(12), inserted, aiff.subspan(12)});
    put_be(out, 4, be_at(aiff, 4, 4) + inserted.size(), 4);
    return out;
}

Bytes caf_with_info(std::span<const std::uint8_t> caf, std::size_t count) {
    ByteWriter entries;
    entries.be(count, 4);
    // The entry count is big-endian, followed by key and value pairs that are each
    // zero-terminated; the chunk size is a 64-bit big-endian value.
    for (std::size_t i = 0; i < count; ++i) entries.text(key(i)).le(0, 1).text("x").le(0, 1);
    const Bytes body = entries.take();
    const Bytes chunk = ByteWriter().text("info").be(body.size(), 8).raw(body).take();
    // Skips the 8-byte file header plus the 12-byte header and 32-byte body of the chunk that
    // follows it.
    constexpr std::size_t kAfterDescription = 8 + 12 + 32;
    return concat({caf.first(kAfterDescription), chunk, caf.subspan(kAfterDescription)});
}

Bytes mp4_box(std::string_view type, std::span<const std::uint8_t> body) {
    // The 32-bit big-endian size counts the box's own 8-byte header along with the body.
    return ByteWriter().be(8 + body.size(), 4).text(type).raw(body).take();
}

Bytes itunes_item(std::string_view name, std::string_view value) {
    // "mean" and "name" each start with 4 zero bytes before their text, and "data" carries the
    // fields 1 and 0 before the value.
    return mp4_box("----", concat({mp4_box("mean", ByteWriter().be(0, 4).text("com.apple.iTunes").take()),
                                   mp4_box("name", ByteWriter().be(0, 4).text(name).take()),
                                   mp4_box("data", ByteWriter().be(1, 4).be(0, 4).text(value).take())}));
}

Bytes itunes_cover(std::size_t size) {
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The data box's type field is 14, and the image is the eight `png` bytes padded with zeros up
    // to `size`.
    return mp4_box("covr", mp4_box("data", ByteWriter().be(14, 4).be(0, 4).raw(png).zeros(size - sizeof png).take()));
}

Bytes itunes_udta(std::span<const std::uint8_t> items) {
    const Bytes handler = ByteWriter().be(0, 4).be(0, 4).text("mdirappl").zeros(9).take();
    // Four zero bytes precede "hdlr" and "ilst" inside "meta", ahead of its child boxes.
    return mp4_box("udta", mp4_box("meta", concat({ByteWriter().be(0, 4).take(), mp4_box("hdlr", handler), mp4_box("ilst", items)})));
}

Bytes itunes_items(std::size_t count) {
    ByteWriter out;
    for (std::size_t i = 0; i < count; ++i) out.raw(itunes_item(key(i), "x"));
    return out.take();
}

Bytes m4a_with_udta(std::span<const std::uint8_t> m4a, std::span<const std::uint8_t> udta) {
    // Walks the top-level boxes by their 32-bit sizes. It appends `udta` only when the box that
    // ends exactly at the file's end is "moov", growing that box's size. A size under 8, a last
    // box of another type, or sizes that run past the end all give an empty vector.
    for (std::size_t at = 0; at + 8 <= m4a.size();) {
        const auto length = static_cast<std::size_t>(be_at(m4a, at, 4));
        if (length < 8) return {};
        if (at + length == m4a.size()) {
            if (std::string_view(reinterpret_cast<const char*>(&m4a[at + 4]), 4) != "moov") return {};
            Bytes out = concat({m4a, udta});
            put_be(out, at, length + udta.size(), 4);
            return out;
        }
        at += length;
    }
    return {};
}

Bytes joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return concat({a, b}); }

}  // namespace tessalin::tag_clips
