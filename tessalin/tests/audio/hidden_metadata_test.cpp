// A clip's tags cost nothing to load: FFmpeg is shown each metadata structure as one it skips, so
// a clip of tens of thousands of tags loads as its plain clip does. Each case is refused or takes
// seconds to minutes where the structure is shown to FFmpeg as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "audio/load_audio.hpp"
#include "audio/scan_reader.hpp"
#include "crafted_clips.hpp"
#include "tag_clips.hpp"

namespace tessalin {
namespace {

using tag_clips::Bytes;

constexpr std::size_t kTags = 40000;

// A file of the audio corpus.
Bytes corpus(const char* file) {
    std::ifstream in(std::filesystem::path(AUDIO_CORPUS_DIR) / file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A FLAC block header of `type` for a body of `size` bytes, then the body.
Bytes flac_block_packet(std::uint8_t type, const Bytes& body) {
    Bytes packet = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                    static_cast<std::uint8_t>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

struct TagCase {
    std::string name;
    Bytes plain;
    Bytes tagged;
    // FFmpeg skips the structure without reading it (Ogg pages are read whatever they hold).
    bool skipped_unread = true;
};

std::vector<TagCase> tag_cases() {
    using namespace tag_clips;
    std::vector<TagCase> cases;
    const Bytes flac = corpus("flac_16_stereo.flac");
    cases.push_back({"FLAC, a comment block", flac, flac_with_blocks(flac, {{4, vorbis_comments(kTags)}})});
    std::vector<FlacBlock> pictures(2000, FlacBlock{6, flac_picture(1000)});
    // Each small enough that FFmpeg reads on past it rather than seek, holding none of them.
    cases.push_back({"FLAC, 2,000 pictures", flac, flac_with_blocks(flac, pictures), false});

    const Bytes vorbis = corpus("vorbis_stereo.ogg");
    const Bytes vorbis_comment = joined(joined(text("\x03vorbis"), vorbis_comments(kTags)), Bytes{1});
    cases.push_back({"Ogg Vorbis, a comment header", vorbis, ogg_replacing_header(vorbis, 1, vorbis_comment), false});
    const Bytes next_link = ogg_replacing_header(vorbis, 1, vorbis_comment, 0x5eed);
    const Bytes plain_link = ogg_replacing_header(vorbis, 1, joined(joined(text("\x03vorbis"), vorbis_comments(1)), Bytes{1}), 0x5eed);
    cases.push_back({"Ogg Vorbis, a chained link's comment header", joined(vorbis, plain_link), joined(vorbis, next_link), false});
    const Bytes opus = corpus("opus_mono.opus");
    cases.push_back({"Ogg Opus, a comment header", opus, ogg_replacing_header(opus, 1, joined(text("OpusTags"), vorbis_comments(kTags))), false});
    const Bytes speex = corpus("speex_mono.spx");
    cases.push_back({"Ogg Speex, a comment header", speex, ogg_replacing_header(speex, 1, vorbis_comments(kTags)), false});
    const Bytes ogg_flac = corpus("flac_mono.oga");
    cases.push_back({"FLAC in Ogg, a comment block", ogg_flac,
                     ogg_replacing_header(ogg_flac, 1, flac_block_packet(0x84, vorbis_comments(kTags))), false});

    const Bytes mka = matroska({}, {}, {});
    cases.push_back({"Matroska Tags", mka, matroska({}, matroska_tags(kTags), {})});
    cases.push_back({"Matroska Chapters, their UIDs decreasing", mka, matroska({}, matroska_chapters(kTags), {})});
    cases.push_back({"Matroska Attachments, 40 MB", mka, matroska(matroska_attachment(40'000'000), {}, {})});
    cases.push_back({"Matroska Tags behind the Cluster, through the SeekHead", matroska({}, {}, {}, kMatroskaTags),
                     matroska({}, {}, matroska_tags(kTags), kMatroskaTags)});

    // 60,000 frames: 1.3 MB, more than the first MiB that FFmpeg reads whole to recognize a file.
    const Bytes id3 = id3v2(60000);
    for (const char* file : {"mp3_mono.mp3", "flac_24_mono.flac", "vorbis_stereo.ogg", "aac_mono.aac", "wav_s16_stereo.wav"}) {
        const Bytes plain = corpus(file);
        cases.push_back({std::string("ID3v2 before ") + file, plain, joined(id3, plain)});
    }
    const Bytes mp3 = corpus("mp3_mono.mp3");
    cases.push_back({"two ID3v2 tags, the first with its footer", mp3, joined(joined(id3v2(kTags, true), id3v2(kTags)), mp3)});

    const Bytes wav = corpus("wav_s16_stereo.wav");
    const Bytes silence = crafted::wav(16000, 1, 16000);
    cases.push_back({"WAV, a LIST of INFO tags before the data", silence, crafted::wav(16000, 1, 16000, crafted::info_list(kTags))});
    cases.push_back({"WAV, a LIST of INFO tags behind the data", wav, wav_appending(wav, crafted::info_list(kTags))});
    cases.push_back({"WAV, a cue chunk", wav, wav_appending(wav, cue_chunk(kTags))});
    cases.push_back({"WAV, an id3 chunk", wav, wav_appending(wav, id3_chunk(id3v2(kTags)))});
    const Bytes aiff = corpus("aiff_s16_stereo.aiff");
    cases.push_back({"AIFF, an ID3 chunk", aiff, aiff_with_id3(aiff, id3v2(kTags))});
    const Bytes caf = corpus("caf_s16_mono.caf");
    cases.push_back({"CAF, an info chunk", caf, caf_with_info(caf, kTags)});
    const Bytes m4a = corpus("aac_stereo.m4a");
    cases.push_back({"MP4, iTunes ---- items", m4a, m4a_with_udta(m4a, itunes_udta(itunes_items(kTags)))});
    const Bytes adts = corpus("aac_mono.aac");
    cases.push_back({"ADTS, an APEv2 tag at the end", adts, joined(adts, apev2(kTags))});
    cases.push_back({"MP3, an APEv2 tag at the end", mp3, joined(mp3, apev2(kTags))});
    return cases;
}

void expect_loads_as_its_plain_clip(const TagCase& c) {
    ASSERT_FALSE(c.tagged.empty());
    ASSERT_GT(c.tagged.size(), c.plain.size() + 200'000) << "the tags are too few to cost anything";
    const ClipLimits limits{.max_seconds = 60.0};
    auto plain = load_audio(std::span<const std::uint8_t>(c.plain), limits);
    auto tagged = load_audio(std::span<const std::uint8_t>(c.tagged), limits);
    ASSERT_TRUE(plain && tagged) << (plain ? tagged : plain).error().message();
    ASSERT_FALSE(plain->refusal);
    // Within the half second of processor time that opening a clip may take, or it would be
    // refused as taking too long.
    EXPECT_FALSE(tagged->refusal);
    EXPECT_EQ(tagged->sample_rate, plain->sample_rate);
    EXPECT_EQ(tagged->samples, plain->samples);
    // What FFmpeg never reads, it never holds.
    if (c.skipped_unread) {
        EXPECT_LT(tagged->work.bytes_read, plain->work.bytes_read + 16384);
    }
}

TEST(HiddenMetadata, AClipWithTensOfThousandsOfTagsLoadsAsItsPlainClip) {
    for (const TagCase& c : tag_cases()) {
        SCOPED_TRACE(c.name);
        expect_loads_as_its_plain_clip(c);
    }
}

// The M4A clip, its movie stating the iTunes priming of its AAC encoder (2112 samples) alone or
// among `others` items.
Bytes stating_priming(const Bytes& m4a, std::size_t others) {
    using namespace tag_clips;
    const Bytes priming = itunes_item("iTunSMPB", " 00000000 00000840 000001C0 000000000000BB80");
    return m4a_with_udta(m4a, itunes_udta(joined(joined(itunes_items(others), priming), itunes_cover(100'000))));
}

TEST(HiddenMetadata, TheITunesPrimingStaysAmongTheTagsHidden) {
    // FFmpeg marks the first packet's priming as samples to skip where the item states it; the
    // decoder keeps them (the clip's samples are all handed on), and the limit does not count them.
    // A clip of 1 s refused at 0.5 s says how long it is without them.
    const Bytes m4a = corpus("aac_stereo.m4a");
    const ClipLimits half_second{.max_seconds = 0.5};
    auto length = [&](const Bytes& bytes) -> double {
        auto audio = load_audio(std::span<const std::uint8_t>(bytes), half_second);
        if (!audio || !audio->over_limit()) return -1;
        return audio->over_limit()->seconds;
    };
    const double untagged = length(m4a);
    const double alone = length(stating_priming(m4a, 0));
    const double among_many = length(stating_priming(m4a, kTags));
    const double without = length(tag_clips::m4a_with_udta(m4a, tag_clips::itunes_udta(tag_clips::itunes_items(kTags))));
    EXPECT_NEAR(untagged, 1.0, 0.05);
    EXPECT_NEAR(untagged - alone, 2112.0 / 48000, 1e-6);
    EXPECT_EQ(among_many, alone);
    EXPECT_EQ(without, untagged);

    auto plain = load_audio(std::span<const std::uint8_t>(m4a));
    const Bytes kept = stating_priming(m4a, kTags);
    auto stating = load_audio(std::span<const std::uint8_t>(kept));
    ASSERT_TRUE(plain && stating);
    EXPECT_EQ(stating->samples, plain->samples);
}

}  // namespace
}  // namespace tessalin
