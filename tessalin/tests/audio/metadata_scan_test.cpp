// What FFmpeg is shown of a clip: byte for byte the clip, but for the metadata structures each
// container's scan hides, up to where the clip's structure stops holding together.
#include "audio/metadata_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "byte_writer.hpp"
#include "crafted_clips.hpp"
#include "tag_clips.hpp"

namespace tessalin {
namespace {

using crafted::ByteWriter;
using tag_clips::Bytes;

// Everything FFmpeg reads of `input` once the scan has hidden its metadata.
Bytes shown(const Bytes& input) {
    ByteSource source = ByteSource::from_bytes(input);
    hide_metadata(source);
    Bytes out;
    std::uint8_t buffer[4096];
    for (int count; (count = source.read(buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + count);
    return out;
}

// The bytes of a literal, its NULs among them.
template <std::size_t N>
Bytes ascii(const char (&text)[N]) {
    return Bytes(text, text + N - 1);
}

// Where `what` first comes in `bytes` (from `from` on).
std::size_t find(const Bytes& bytes, std::string_view what, std::size_t from = 0) {
    const Bytes sought(what.begin(), what.end());
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), sought.begin(), sought.end());
    EXPECT_NE(at, bytes.end()) << what;
    return static_cast<std::size_t>(at - bytes.begin());
}

// `bytes` with `replacement` written at `at`.
Bytes with(Bytes bytes, std::size_t at, const Bytes& replacement) {
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct ShownCase {
    std::string name;
    Bytes input;
    Bytes expected;
};

void expect_shown(const std::vector<ShownCase>& cases) {
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes out = shown(c.input);
        ASSERT_EQ(out.size(), c.expected.size());
        const auto differs = std::mismatch(out.begin(), out.end(), c.expected.begin());
        EXPECT_EQ(differs.first, out.end()) << "first difference at byte " << (differs.first - out.begin());
    }
}

Bytes flac_block(std::uint8_t header, const Bytes& body, std::size_t stated = 0) {
    return ByteWriter().le(header, 1).be(stated != 0 ? stated : body.size(), 3).raw(body).take();
}

TEST(MetadataScan, FlacCommentAndPictureBlocksReadAsPaddingUpToABrokenBlock) {
    const Bytes streaminfo = flac_block(0x00, Bytes(34, 0x11));
    const Bytes comment = flac_block(0x04, tag_clips::vorbis_comments(2));
    const Bytes application = flac_block(0x02, ascii("abcd"));
    const Bytes picture = flac_block(0x86, tag_clips::flac_picture(16));
    const Bytes frame = {0xFF, 0xF8, 0x69, 0x08, 0x00, 0x17};
    const Bytes flac = cat({ascii("fLaC"), streaminfo, comment, application, picture, frame});
    const std::size_t comment_at = 4 + streaminfo.size();
    const std::size_t picture_at = comment_at + comment.size() + application.size();
    const Bytes hidden = with(with(flac, comment_at, {0x01}), picture_at, {0x81});
    // A picture block whose length runs past the end: the walk stops there.
    const Bytes broken = cat({ascii("fLaC"), streaminfo, comment, flac_block(0x06, Bytes(8, 0), 1000)});
    expect_shown({
        {"comment, application, picture (last)", flac, hidden},
        {"a block past the end", broken, with(broken, comment_at, {0x01})},
        // Back to back, the first with its footer: FFmpeg reads on from the first byte after them.
        {"after two ID3v2 tags", cat({tag_clips::id3v2(3, true), tag_clips::id3v2(2), flac}), hidden},
    });
    // A tag that says it runs past the end is no tag to skip: nothing is recognized behind it.
    Bytes past = tag_clips::id3v2(3);
    past[8] = 0x7f;
    const Bytes tagged = cat({past, flac});
    expect_shown({{"after an ID3v2 tag past the end", tagged, tagged}});
}

TEST(MetadataScan, WavTagChunksReadAsJunkWhereverTheyAre) {
    const Bytes wav = tag_clips::wav_appending(
        tag_clips::wav_appending(crafted::wav(8000, 1, 3, crafted::info_list(2)), tag_clips::cue_chunk(2)),
        tag_clips::id3_chunk(tag_clips::id3v2(1)));
    const Bytes junk = ascii("JUNK");
    const Bytes hidden = with(with(with(wav, find(wav, "LIST"), junk), find(wav, "cue "), junk), find(wav, "id3 "), junk);
    // FFmpeg refuses a LIST chunk too short for its type; the walk leaves it and all behind it.
    const Bytes short_list = tag_clips::wav_appending(crafted::wav(8000, 1, 3, ascii("LIST\x02\x00\x00\x00IN")),
                                                      tag_clips::cue_chunk(2));
    // Data of no stated size runs to the end, where FFmpeg looks for nothing more.
    const Bytes unsized = tag_clips::wav_appending(crafted::wav(8000, 1, 0), crafted::info_list(2));
    // RF64: the sizes in a ds64 chunk, the data's 32-bit size all ones.
    const Bytes rf64 = ByteWriter()
                           .text("RF64").le(0xFFFFFFFF, 4).text("WAVE")
                           .text("ds64").le(28, 4).le(0, 8).le(6, 8).le(3, 8).le(0, 4)
                           .text("fmt ").le(16, 4).le(1, 2).le(1, 2).le(8000, 4).le(16000, 4).le(2, 2).le(16, 2)
                           .text("data").le(0xFFFFFFFF, 4).le(0x010203040506, 6)
                           .raw(crafted::info_list(2))
                           .take();
    expect_shown({
        {"LIST before the data, cue and id3 behind it", wav, hidden},
        {"a LIST too short", short_list, short_list},
        {"data of no size", unsized, unsized},
        {"RF64", rf64, with(rf64, find(rf64, "LIST"), junk)},
    });
}

TEST(MetadataScan, AiffAndCafTagChunksAreHidden) {
    const Bytes comm = ByteWriter().text("COMM").be(18, 4).be(1, 2).be(3, 4).be(16, 2).zeros(10).take();
    const Bytes ssnd = ByteWriter().text("SSND").be(14, 4).be(0, 4).be(0, 4).be(0x010203040506, 6).take();
    const Bytes id3 = tag_clips::aiff_with_id3(cat({ascii("FORM"), ByteWriter().be(4 + comm.size() + ssnd.size(), 4).take(),
                                                    ascii("AIFF"), comm, ssnd}),
                                               tag_clips::id3v2(2));
    // Chunks behind the FORM chunk's end are not FFmpeg's to read.
    Bytes outside = cat({ascii("FORM"), ByteWriter().be(4 + comm.size(), 4).take(), ascii("AIFF"), comm,
                         ByteWriter().text("ID3 ").be(10, 4).take(), tag_clips::id3v2(0)});

    const Bytes desc = ByteWriter().text("desc").be(32, 8).zeros(32).take();
    const Bytes info = ByteWriter().text("info").be(10, 8).be(1, 4).text(std::string_view("key\0v\0", 6)).take();
    const Bytes data = ByteWriter().text("data").be(8, 8).be(0, 4).be(0x01020304, 4).take();
    const Bytes caf = cat({ascii("caff\x00\x01\x00\x00"), desc, info, data});
    // Data of unstated size (-1) runs to the end.
    const Bytes open_data = ByteWriter().text("data").be(~std::uint64_t{0}, 8).be(0, 4).take();
    const Bytes unsized = cat({ascii("caff\x00\x01\x00\x00"), desc, open_data, info});
    expect_shown({
        {"AIFF, ID3 first", id3, with(id3, find(id3, "ID3 "), ascii("JUNK"))},
        {"AIFF, ID3 behind the FORM", outside, outside},
        {"CAF, info before the data", caf, with(caf, find(caf, "info"), ascii("free"))},
        {"CAF, info behind data of unstated size", unsized, unsized},
    });
}

TEST(MetadataScan, MatroskaTagsChaptersAndAttachmentsGetAnUnknownIdUpToAnElementThatDoesNotFit) {
    using namespace tag_clips;
    const Bytes tags = matroska_tags(2);
    const Bytes chapters = matroska_chapters(2);
    const Bytes attachments = matroska_attachment(16);
    const Bytes unknown = {0x1F, 0x00, 0x00, 0x00};
    const Bytes mka = matroska(attachments, tags, chapters, kMatroskaChapters);
    std::size_t tags_at = find(mka, "\x12\x54\xC3\x67");
    const Bytes hidden = with(with(with(mka, find(mka, "\x19\x41\xA4\x69"), unknown), tags_at, unknown),
                              find(mka, "\x10\x43\xA7\x70", tags_at), unknown);
    // A Void whose size runs past the Segment: what follows is left as it is.
    const Bytes too_long = {0xEC, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
    const Bytes broken = matroska(tags, too_long, chapters);
    tags_at = find(broken, "\x12\x54\xC3\x67");
    // A Cluster of unknown size (as written live) ends the walk.
    const Bytes live = cat({matroska(tags, {}, {}), {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                            ebml(0xE7, Bytes{0}), chapters});
    expect_shown({
        {"before, between and behind", mka, hidden},
        {"an element past the Segment", broken, with(broken, tags_at, unknown)},
        {"a Cluster of unknown size", live, with(live, find(live, "\x12\x54\xC3\x67"), unknown)},
    });
}

// Ogg streams made packet by packet: each header packet on a page of its own but where a test
// lays them out, a page of audio at granule position 1000 that ends the stream.
struct OggStream {
    explicit OggStream(std::uint32_t serial = 1) : serial(serial) {}

    std::uint32_t serial;
    std::uint32_t sequence = 0;
    ByteWriter out;

    OggStream& page(std::uint8_t flags, std::uint64_t granule, std::initializer_list<Bytes> packets, bool goes_on = false) {
        Bytes lacing;
        Bytes payload;
        for (const Bytes& packet : packets) {
            lacing.insert(lacing.end(), packet.size() / 255, 255);
            if (&packet != &*(packets.end() - 1) || !goes_on) lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
            payload.insert(payload.end(), packet.begin(), packet.end());
        }
        out.raw(tag_clips::ogg_page(flags, granule, serial, sequence++, lacing, payload));
        return *this;
    }
    Bytes take() { return out.take(); }
};

// A codec's first packet, and its comment header with `count` stated (and two comments held).
Bytes identification(std::string_view codec) {
    if (codec == "vorbis") return cat({ascii("\x01vorbis"), Bytes(23, 0x22)});
    if (codec == "opus") return cat({ascii("OpusHead"), Bytes(11, 0x01)});
    if (codec == "speex") return cat({ascii("Speex   "), Bytes(72, 0x02)});
    if (codec == "flac") return cat({ascii("\x7f" "FLAC\x01\x00\x00\x01" "fLaC"), flac_block(0x00, Bytes(34, 0x11))});
    if (codec == "theora") return cat({ascii("\x80theora"), Bytes(35, 0x03)});
    return cat({ascii("\x80kate\0\0\0"), Bytes(56, 0x04)});
}

Bytes comment_header(std::string_view codec, std::uint32_t count, std::size_t vendor = 6) {
    Bytes comments = tag_clips::vorbis_comments(2, std::string(vendor, 'v'));
    for (int i = 0; i < 4; ++i) comments[4 + vendor + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    if (codec == "vorbis") return cat({ascii("\x03vorbis"), comments, {1}});
    if (codec == "opus") return cat({ascii("OpusTags"), comments});
    if (codec == "flac") return flac_block(0x84, comments);
    if (codec == "theora") return cat({ascii("\x81theora"), comments});
    if (codec == "kate") return cat({ascii("\x81kate\0\0\0"), comments});
    return comments;
}

Bytes ogg(std::string_view codec, std::uint32_t count, std::uint32_t serial = 1) {
    OggStream stream(serial);
    return stream.page(0x02, 0, {identification(codec)})
        .page(0, 0, {comment_header(codec, count)})
        .page(0x04, 1000, {Bytes(40, 0x44)})
        .take();
}

TEST(MetadataScan, OggCommentHeadersHoldNoCommentsOnPagesOfSoundCrcs) {
    std::vector<ShownCase> cases;
    // FLAC's comment block reads as padding; the other codecs' count reads as 0. Each page is
    // written again with what it is shown to hold, its CRC with it.
    for (const char* codec : {"vorbis", "opus", "speex", "theora"}) cases.push_back({codec, ogg(codec, 2), ogg(codec, 0)});
    Bytes flac = ogg("flac", 2);
    OggStream padded;
    cases.push_back({"flac", flac,
                     padded.page(0x02, 0, {identification("flac")})
                         .page(0, 0, {with(comment_header("flac", 2), 0, {0x81})})
                         .page(0x04, 1000, {Bytes(40, 0x44)})
                         .take()});
    cases.push_back({"a codec not known", ogg("kate", 2), ogg("kate", 2)});
    cases.push_back({"a chained link", cat({ogg("vorbis", 2), ogg("opus", 2, 7)}), cat({ogg("vorbis", 0), ogg("opus", 0, 7)})});
    // Two streams side by side, their pages interleaved.
    OggStream a(1);
    OggStream b(2);
    Bytes both = cat({a.page(0x02, 0, {identification("vorbis")}).take(), b.page(0x02, 0, {identification("opus")}).take(),
                      a.page(0, 0, {comment_header("vorbis", 2)}).take(), b.page(0, 0, {comment_header("opus", 2)}).take()});
    OggStream c(1);
    OggStream d(2);
    Bytes neither = cat({c.page(0x02, 0, {identification("vorbis")}).take(), d.page(0x02, 0, {identification("opus")}).take(),
                         c.page(0, 0, {comment_header("vorbis", 0)}).take(), d.page(0, 0, {comment_header("opus", 0)}).take()});
    cases.push_back({"two streams", both, neither});

    // The count on two pages: its first two bytes end the first, the rest begin the next; both
    // pages read with CRCs of their own.
    auto straddling = [](std::uint32_t count) {
        const Bytes comment = comment_header("vorbis", count, 242);  // the count at bytes 253 to 256
        OggStream stream;
        return stream.page(0x02, 0, {identification("vorbis")})
            .page(0, 0, {Bytes(comment.begin(), comment.begin() + 255)}, true)
            .page(0x01, 0, {Bytes(comment.begin() + 255, comment.end())})
            .take();
    };
    cases.push_back({"the count on two pages", straddling(2), straddling(0)});

    // A page whose CRC fails is dropped by FFmpeg, whatever it is shown: it is left as it is.
    Bytes bad_crc = ogg("vorbis", 2);
    bad_crc[tag_clips::ogg_page_size(bad_crc, 0) + 22] ^= 0x40;
    cases.push_back({"a page whose CRC fails", bad_crc, bad_crc});
    // A page cut short ends the walk.
    const Bytes whole = ogg("vorbis", 2);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(tag_clips::ogg_page_size(whole, 0) + 40));
    cases.push_back({"a page cut short", cut, cut});
    expect_shown(cases);
}

Bytes box(std::string_view type, std::initializer_list<Bytes> parts) { return tag_clips::mp4_box(type, cat(parts)); }

TEST(MetadataScan, Mp4UserDataAndMetaBoxesReadAsFreeButInTheSampleTables) {
    const Bytes udta = box("udta", {box("\xa9nam", {ascii("a name")})});
    const Bytes meta = box("meta", {Bytes(4, 0), box("hdlr", {Bytes(24, 0)}), box("ilst", {tag_clips::itunes_item("key", "v")})});
    const Bytes stbl = box("stbl", {box("stsd", {Bytes(8, 0)}), meta});
    const Bytes trak = box("trak", {box("tkhd", {Bytes(8, 0)}), udta, meta, box("mdia", {box("minf", {stbl, udta})})});
    const Bytes mp4 = cat({box("ftyp", {ascii("M4A \0\0\0\0")}), box("moov", {box("mvhd", {Bytes(8, 0)}), trak, udta, meta}),
                           udta, meta});
    Bytes hidden = mp4;
    const std::size_t stbl_meta = find(mp4, "meta", find(mp4, "stbl"));
    for (std::string_view type : {"udta", "meta"})
        for (auto at = mp4.begin(); (at = std::search(at, mp4.end(), type.begin(), type.end())) != mp4.end(); ++at)
            if (static_cast<std::size_t>(at - mp4.begin()) != stbl_meta)
                hidden = with(hidden, static_cast<std::size_t>(at - mp4.begin()), ascii("free"));

    // The iTunes priming stays: the box reads as its meta box with the handler and a list of the
    // item alone, then free.
    const Bytes priming = tag_clips::itunes_item("iTunSMPB", " 00000000 00000840 000001C0 000000000000BB80");
    const Bytes handler = box("hdlr", {Bytes(8, 0), ascii("mdirappl"), Bytes(9, 0)});
    const Bytes items = cat({tag_clips::itunes_cover(64), tag_clips::itunes_item("key", "v"), priming, tag_clips::itunes_item("b", "w")});
    const Bytes kept_udta = box("udta", {box("meta", {Bytes(4, 0), handler, box("ilst", {items})}), udta});
    const Bytes movie = cat({box("ftyp", {ascii("M4A \0\0\0\0")}), box("moov", {box("mvhd", {Bytes(8, 0)}), kept_udta})});
    const std::size_t udta_at = find(movie, "udta") - 4;
    const Bytes rebuilt = cat({Bytes(movie.begin() + static_cast<std::ptrdiff_t>(udta_at), movie.begin() + static_cast<std::ptrdiff_t>(udta_at + 8)),
                               box("meta", {Bytes(4, 0), handler, box("ilst", {priming})})});
    const std::size_t rest = kept_udta.size() - rebuilt.size();
    const Bytes with_free = cat({rebuilt, ByteWriter().be(rest, 4).text("free").take()});
    // Two of them: FFmpeg would take both in turn, and the box is left as it is.
    const Bytes twice = cat({box("ftyp", {ascii("M4A \0\0\0\0")}),
                             box("moov", {box("udta", {box("meta", {Bytes(4, 0), handler, box("ilst", {priming, priming})})})})});
    expect_shown({
        {"every place but the sample tables", mp4, hidden},
        {"the priming kept", movie, with(movie, udta_at, with_free)},
        {"two primings", twice, twice},
    });
}

TEST(MetadataScan, AnApeTagEndsTheStreamOfMpegFramesBeforeIt) {
    Bytes frames = {0xFF, 0xFB, 0x90, 0x64};
    frames.resize(64, 0x55);
    const Bytes ape = tag_clips::apev2(3);
    Bytes footer_only(ape.begin() + 32, ape.end());
    footer_only[footer_only.size() - 32 + 20 + 3] &= 0x7f;  // no header
    Bytes as_header = ape;
    as_header[ape.size() - 32 + 20 + 3] |= 0x20;  // the footer flagged as a header: no tag for FFmpeg
    expect_shown({
        {"MPEG frames", cat({frames, ape}), frames},
        {"a tag without its header", cat({frames, footer_only}), frames},
        {"an ID3v2 tag before them", cat({tag_clips::id3v2(2), frames, ape}), frames},
        {"a footer marked as a header", cat({frames, as_header}), cat({frames, as_header})},
        {"not MPEG frames", cat({ascii("xyzw"), ape}), cat({ascii("xyzw"), ape})},
    });
}

}  // namespace
}  // namespace tessalin
