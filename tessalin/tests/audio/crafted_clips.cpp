/*
 * Builds small audio files in memory for the tests, byte by byte through ByteWriter. They are a
 * 16-bit PCM WAV with room for extra chunks before its data, the extra chunks themselves (an INFO
 * list of many tags, or empty JUNK chunks), and an M4A holding one AAC track of one-byte packets.
 * The MP4 builder nests boxes from the inside out, each box taking its size from the parts passed
 * to it. The movie box is built twice so the chunk offset can point past it.
 */
#include "crafted_clips.hpp"

#include <initializer_list>
#include <string_view>

#include "byte_writer.hpp"

namespace tessalin::crafted {

namespace {

// An MP4 box: its size, its type, then the parts.
std::vector<std::uint8_t> box(std::string_view type, std::initializer_list<std::span<const std::uint8_t>> parts) {
    // The size counts the 8-byte header of size and type, so a box with a 12-byte body is 20
    // bytes.
    std::size_t size = 8;
    for (auto part : parts) size += part.size();
    ByteWriter out;
    out.be(size, 4).text(type);
    for (auto part : parts) out.raw(part);
    return out.take();
}

// A box whose content is a version and flags word, then `body`.
std::vector<std::uint8_t> full_box(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> body) {
    // flags fills the whole 4-byte word, so the version byte is zero for every flags value used
    // here (0, 1 and 3).
    std::vector<std::uint8_t> head = ByteWriter().be(flags, 4).take();
    return box(type, {head, body});
}

// The identity matrix of movie and track headers.
ByteWriter& matrix(ByteWriter& out) {
    return out.be(0x10000, 4).be(0, 4).be(0, 4).be(0, 4).be(0x10000, 4).be(0, 4).be(0, 4).be(0, 4).be(0x40000000, 4);
}

// An MPEG-4 descriptor: its tag, a one-byte length, the content.
std::vector<std::uint8_t> descriptor(std::uint8_t tag, std::span<const std::uint8_t> content) {
    return ByteWriter().le(tag, 1).le(content.size(), 1).raw(content).take();
}

}  // namespace

std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                              std::span<const std::uint8_t> chunks) {
    // 16-bit samples: two bytes per channel in each frame.
    const std::uint32_t block = 2u * channels;
    const std::uint32_t data = frames * block;
    ByteWriter out;
    // The RIFF size counts everything after itself: the WAVE tag, the fmt chunk's 8-byte header
    // and 16-byte body, the extra chunks, and the data chunk's header and bytes. At 1 channel and
    // 100 frames with no extra chunks, that is 4 + 24 + 8 + 200 = 236.
    out.text("RIFF").le(4 + 8 + 16 + chunks.size() + 8 + data, 4).text("WAVE");
    // Format tag 1 is PCM. The byte rate is the rate times the block size, for example 16000 × 2 =
    // 32000 for mono.
    out.text("fmt ").le(16, 4).le(1, 2).le(channels, 2).le(rate, 4).le(std::uint64_t{rate} * block, 4).le(block, 2).le(16, 2);
    out.raw(chunks);
    // The samples are all zero: silent audio of the requested length.
    out.text("data").le(data, 4).zeros(data);
    return out.take();
}

std::vector<std::uint8_t> info_list(std::size_t count) {
    ByteWriter tags;
    tags.text("INFO");
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t key = i;
        // Each tag ID is i written in base 26 as four letters, lowest digit first: i = 0 gives
        // AAAA and i = 27 gives BBAA. IDs repeat after 26^4 tags.
        for (int letter = 0; letter < 4; ++letter, key /= 26) tags.le('A' + key % 26, 1);
        // Each tag's body is the two bytes of x and a terminating zero, so every tag takes 10
        // bytes.
        tags.le(2, 4).text("x").le(0, 1);
    }
    std::vector<std::uint8_t> list = tags.take();
    // The LIST size counts the INFO tag and the tags: 4 + 10 × count bytes.
    return ByteWriter().text("LIST").le(list.size(), 4).raw(list).take();
}

std::vector<std::uint8_t> junk_chunks(std::size_t count) {
    ByteWriter out;
    // Each JUNK chunk declares a zero size, so it is only its 8-byte header.
    for (std::size_t i = 0; i < count; ++i) out.text("JUNK").le(0, 4);
    return out.take();
}

std::vector<std::uint8_t> one_byte_packets_m4a(std::uint32_t count) {
    constexpr std::uint32_t rate = 44100;
    constexpr std::uint32_t packet_samples = 1024;
    // Every packet stands for 1024 samples, so the duration in the 44100 time scale is count ×
    // 1024.
    const std::uint64_t duration = std::uint64_t{count} * packet_samples;

    const std::vector<std::uint8_t> ftyp = box("ftyp", {ByteWriter().text("M4A ").be(0, 4).text("M4A isom").take()});
    ByteWriter mvhd;
    mvhd.be(0, 4).be(0, 4).be(rate, 4).be(duration, 4).be(0x10000, 4).be(0x100, 2).zeros(10);
    matrix(mvhd).zeros(24).be(2, 4);
    ByteWriter tkhd;
    tkhd.be(0, 4).be(0, 4).be(1, 4).be(0, 4).be(duration, 4).zeros(8).be(0, 2).be(0, 2).be(0x100, 2).be(0, 2);
    matrix(tkhd).be(0, 4).be(0, 4);
    const std::vector<std::uint8_t> mdhd = full_box("mdhd", 0, ByteWriter().be(0, 4).be(0, 4).be(rate, 4).be(duration, 4).be(0x55c4, 2).be(0, 2).take());
    const std::vector<std::uint8_t> hdlr = full_box("hdlr", 0, ByteWriter().be(0, 4).text("soun").zeros(12).le(0, 1).take());
    const std::vector<std::uint8_t> smhd = full_box("smhd", 0, ByteWriter().be(0, 4).take());
    const std::vector<std::uint8_t> url = full_box("url ", 1, {});
    const std::vector<std::uint8_t> dref = full_box("dref", 0, ByteWriter().be(1, 4).raw(url).take());
    const std::vector<std::uint8_t> dinf = box("dinf", {dref});

    // AAC LC, 44.1 kHz (frequency index 4), one channel.
    const std::vector<std::uint8_t> audio_config = descriptor(5, ByteWriter().be(0x1208, 2).take());
    const std::vector<std::uint8_t> decoder_config =
        descriptor(4, ByteWriter().le(0x40, 1).le(0x15, 1).be(0, 3).be(0, 4).be(0, 4).raw(audio_config).take());
    const std::vector<std::uint8_t> sl_config = descriptor(6, ByteWriter().le(2, 1).take());
    const std::vector<std::uint8_t> es = descriptor(3, ByteWriter().be(1, 2).le(0, 1).raw(decoder_config).raw(sl_config).take());
    const std::vector<std::uint8_t> esds = full_box("esds", 0, es);
    ByteWriter entry;
    // Mono and 16-bit; the sample rate goes in as 16.16 fixed point, hence the shift by 16.
    entry.zeros(6).be(1, 2).be(0, 2).be(0, 2).be(0, 4).be(1, 2).be(16, 2).be(0, 2).be(0, 2).be(std::uint64_t{rate} << 16, 4);
    const std::vector<std::uint8_t> mp4a = box("mp4a", {entry.take(), esds});
    const std::vector<std::uint8_t> stsd = full_box("stsd", 0, ByteWriter().be(1, 4).raw(mp4a).take());
    // One time-to-sample entry covers all count packets at 1024 samples each. The sample-to-chunk
    // entry puts all of them in chunk 1, and stsz gives a single size of 1 for every sample.
    const std::vector<std::uint8_t> stts = full_box("stts", 0, ByteWriter().be(1, 4).be(count, 4).be(packet_samples, 4).take());
    const std::vector<std::uint8_t> stsc = full_box("stsc", 0, ByteWriter().be(1, 4).be(1, 4).be(count, 4).be(1, 4).take());
    const std::vector<std::uint8_t> stsz = full_box("stsz", 0, ByteWriter().be(1, 4).be(count, 4).take());

    const std::vector<std::uint8_t> mvhd_box = full_box("mvhd", 0, mvhd.take());
    const std::vector<std::uint8_t> tkhd_box = full_box("tkhd", 3, tkhd.take());
    // The one chunk starts right after the moov box and the mdat header; their sizes do not depend
    // on the offset's value.
    auto moov_with = [&](std::uint32_t offset) {
        const std::vector<std::uint8_t> stco = full_box("stco", 0, ByteWriter().be(1, 4).be(offset, 4).take());
        const std::vector<std::uint8_t> stbl = box("stbl", {stsd, stts, stsc, stsz, stco});
        const std::vector<std::uint8_t> minf = box("minf", {smhd, dinf, stbl});
        const std::vector<std::uint8_t> mdia = box("mdia", {mdhd, hdlr, minf});
        const std::vector<std::uint8_t> trak = box("trak", {tkhd_box, mdia});
        return box("moov", {mvhd_box, trak});
    };
    // ftyp, the movie box and the 8-byte mdat header all precede the first packet byte, so their
    // sum is the chunk offset.
    const auto offset = static_cast<std::uint32_t>(ftyp.size() + moov_with(0).size() + 8);
    ByteWriter out;
    // The mdat size covers its 8-byte header and the count zero bytes that make up the packets.
    out.raw(ftyp).raw(moov_with(offset)).be(8 + std::uint64_t{count}, 4).text("mdat").zeros(count);
    return out.take();
}

}  // namespace tessalin::crafted
