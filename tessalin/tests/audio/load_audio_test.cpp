#include "audio/load_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "audio/av_handles.hpp"
#include "audio/scan_reader.hpp"
#include "crafted_clips.hpp"
#include "tag_clips.hpp"

namespace tessalin {
namespace {

const std::filesystem::path kCorpus = AUDIO_CORPUS_DIR;

// The clip limits of a voice clip, with a limit of `seconds`.
ClipLimits limit(double seconds) { return {.max_seconds = seconds}; }

// What a corpus file should decode to: one second of a 440 Hz tone of `amplitude` (0.5 for
// mono files, the mean 0.375 for stereo ones) at `rate`.
struct CorpusCase {
    const char* file;
    std::uint32_t rate;
    float amplitude;
    // Lossless and PCM files: the RMS difference to the ideal tone must stay below this, and
    // the length is exact (block codecs may pad up to `extra_frames`).
    // Lossy files (tolerance 0): only the level is checked, and the encoder delay must be kept,
    // making the file at least `extra_frames` longer than the tone.
    float tolerance;
    std::size_t extra_frames;
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

class CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

double tone(float amplitude, std::size_t i, std::uint32_t rate) {
    return amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
}

double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_P(CorpusTest, DecodesToneAtItsOwnRate) {
    const CorpusCase& c = GetParam();
    auto audio = load_audio(kCorpus / c.file);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->sample_rate, c.rate);
    const std::vector<float>& s = audio->samples;
    const std::size_t nominal = c.rate;

    if (c.tolerance > 0) {
        ASSERT_GE(s.size(), nominal);
        ASSERT_LE(s.size(), nominal + c.extra_frames);
        double error = 0;
        for (std::size_t i = 0; i < nominal; ++i) error += std::pow(s[i] - tone(c.amplitude, i, c.rate), 2);
        EXPECT_LT(std::sqrt(error / nominal), c.tolerance);
    } else {
        ASSERT_GE(s.size(), nominal + c.extra_frames);
        ASSERT_LE(s.size(), nominal + 6000);
        const double level = rms(s, s.size() / 4, s.size() / 2);
        EXPECT_NEAR(level, c.amplitude / std::numbers::sqrt2, 0.1 * c.amplitude);
    }

    // Measuring decodes the same way, and counts what loading keeps.
    auto length = measure_audio(kCorpus / c.file);
    ASSERT_TRUE(length) << length.error().message();
    EXPECT_EQ(length->samples, s.size());
    EXPECT_EQ(length->sample_rate, c.rate);
}

TEST(MeasureAudio, NamesTheCodecAndWhetherItIsLossless) {
    const struct {
        const char* file;
        const char* codec;
        bool lossless;
    } cases[] = {
        {"flac_16_stereo.flac", "flac", true},   {"wav_s16_stereo.wav", "pcm_s16le", true},
        {"caf_alac_stereo.caf", "alac", true},   {"wav_alaw_mono.wav", "pcm_alaw", false},
        {"wav_adpcm_ms_mono.wav", "adpcm_ms", false}, {"mp3_mono.mp3", "mp3", false},
        {"aac_stereo.m4a", "aac", false},        {"vorbis_stereo.ogg", "vorbis", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto length = measure_audio(kCorpus / c.file);
        ASSERT_TRUE(length) << length.error().message();
        EXPECT_EQ(length->codec, c.codec);
        EXPECT_EQ(length->lossless, c.lossless);
    }
    EXPECT_FALSE(measure_audio(kCorpus / "no such file.wav"));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CorpusTest,
    ::testing::Values(CorpusCase{"wav_u8_mono.wav", 8000, 0.5f, 5e-3f, 0},
                      CorpusCase{"wav_s16_stereo.wav", 44100, 0.375f, 1e-4f, 0},
                      CorpusCase{"wav_s24_mono.wav", 48000, 0.5f, 1e-5f, 0},
                      CorpusCase{"wav_s32_stereo.wav", 16000, 0.375f, 1e-5f, 0},
                      CorpusCase{"wav_f32_mono.wav", 22050, 0.5f, 1e-6f, 0},
                      CorpusCase{"wav_f64_stereo.wav", 11025, 0.375f, 1e-6f, 0},
                      CorpusCase{"wav_alaw_mono.wav", 8000, 0.5f, 1e-2f, 0},
                      CorpusCase{"wav_mulaw_stereo.wav", 8000, 0.375f, 1e-2f, 0},
                      CorpusCase{"wav_adpcm_ms_mono.wav", 16000, 0.5f, 3e-2f, 2048},
                      CorpusCase{"wav_adpcm_ima_stereo.wav", 22050, 0.375f, 3e-2f, 2048},
                      CorpusCase{"aiff_s16_stereo.aiff", 44100, 0.375f, 1e-4f, 0},
                      CorpusCase{"aiff_s8_mono.aiff", 16000, 0.5f, 5e-3f, 0},
                      CorpusCase{"caf_s16_mono.caf", 48000, 0.5f, 1e-4f, 0},
                      CorpusCase{"caf_alac_stereo.caf", 44100, 0.375f, 1e-4f, 0},
                      CorpusCase{"flac_16_stereo.flac", 44100, 0.375f, 1e-4f, 0},
                      CorpusCase{"flac_24_mono.flac", 96000, 0.5f, 1e-5f, 0},
                      CorpusCase{"alac_mono.m4a", 16000, 0.5f, 1e-4f, 0},
                      CorpusCase{"pcm_mono.mka", 32000, 0.5f, 1e-4f, 0},
                      CorpusCase{"wav_s16_mono_no_extension", 16000, 0.5f, 1e-4f, 0},
                      CorpusCase{"video_and_audio.mkv", 16000, 0.5f, 1e-4f, 0},
                      CorpusCase{"mp3_mono.mp3", 22050, 0.5f, 0, 1105},
                      CorpusCase{"mp3_stereo.mp3", 44100, 0.375f, 0, 1105},
                      CorpusCase{"aac_stereo.m4a", 48000, 0.375f, 0, 1024},
                      CorpusCase{"aac_mono.aac", 16000, 0.5f, 0, 1024},
                      CorpusCase{"vorbis_stereo.ogg", 44100, 0.375f, 0, 0}));

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LoadAudio, BytesInMemoryDecodeLikeTheFile) {
    for (const char* file : {"flac_16_stereo.flac", "mp3_mono.mp3", "aac_stereo.m4a", "wav_u8_mono.wav"}) {
        SCOPED_TRACE(file);
        auto from_path = load_audio(kCorpus / file);
        const std::vector<std::uint8_t> bytes = read_bytes(kCorpus / file);
        auto from_bytes = load_audio(std::span<const std::uint8_t>(bytes));
        ASSERT_TRUE(from_path && from_bytes);
        EXPECT_EQ(from_bytes->sample_rate, from_path->sample_rate);
        EXPECT_EQ(from_bytes->samples, from_path->samples);
    }
}

TEST(LoadAudio, FileWithoutSamplesGivesEmptyListAndItsRate) {
    auto audio = load_audio(kCorpus / "no_samples.wav");
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_TRUE(audio->samples.empty());
    EXPECT_EQ(audio->sample_rate, 16000u);
}

TEST(LoadAudio, FailuresCarryTheirMessages) {
    const std::string no_reader = "Audio decode error: unsupported feature: core (probe): no suitable format reader found";
    const struct {
        const char* file;
        VoxCpmError::Kind kind;
        std::string message;
    } cases[] = {
        {"missing.wav", VoxCpmError::Kind::Io, "I/O error: No such file or directory (os error 2)"},
        {"empty.wav", VoxCpmError::Kind::AudioDecode, no_reader},
        {"garbage.wav", VoxCpmError::Kind::AudioDecode, no_reader},
        {"video_only.mkv", VoxCpmError::Kind::AudioDecode, "Audio decode error: no default track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto audio = load_audio(kCorpus / c.file);
        ASSERT_FALSE(audio);
        EXPECT_EQ(audio.error().kind(), c.kind);
        EXPECT_EQ(audio.error().message(), c.message);
    }

    const std::vector<std::uint8_t> none;
    auto empty = load_audio(std::span<const std::uint8_t>(none));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), no_reader);

    // A sample size table stated for 9 million packets, which FFmpeg reserves 36 MB for at once.
    std::vector<std::uint8_t> sized = crafted::one_byte_packets_m4a(9'000'000);
    const std::string_view text(reinterpret_cast<const char*>(sized.data()), sized.size());
    const std::size_t stsz = text.find("stsz");
    ASSERT_NE(stsz, std::string_view::npos);
    std::fill_n(sized.begin() + static_cast<std::ptrdiff_t>(stsz) + 8, 4, 0);  // no size common to all
    auto table = load_audio(std::span<const std::uint8_t>(sized));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(),
              "Audio decode error: limit reached: the file needs a block of memory larger than 32 MiB, the most that "
              "is set aside at once");
}

TEST(LoadAudio, ACoverPictureOfAnySizeIsNotRead) {
    // 40 MB, more than FFmpeg sets aside at once: its MP4 reader would read it whole into one block.
    const std::vector<std::uint8_t> plain = read_bytes(kCorpus / "aac_stereo.m4a");
    const std::vector<std::uint8_t> covered =
        tag_clips::m4a_with_udta(plain, tag_clips::itunes_udta(tag_clips::itunes_cover(40'000'000)));
    ASSERT_FALSE(covered.empty()) << "the movie box does not come last";
    auto without = load_audio(std::span<const std::uint8_t>(plain));
    auto with = load_audio(std::span<const std::uint8_t>(covered), limit(60.0));
    ASSERT_TRUE(without && with) << (with ? without : with).error().message();
    EXPECT_FALSE(with->refusal);
    EXPECT_EQ(with->samples, without->samples);
    EXPECT_LT(with->work.bytes_read, 1u << 20);
}

#ifndef _WIN32
TEST(LoadAudio, OnlyRegularFilesAreOpenedAndPipesAreNotWaitedOn) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(SONAREL_BINARY_DIR) / "test-data" / "load-audio-kinds";
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.wav");
    fs::copy_file(kCorpus / "wav_s32_stereo.wav", dir / "clip.wav");
    // A pipe nobody writes to: opening it for reading the plain way waits for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink("clip.wav", dir / "link-to-clip.wav");
    fs::create_symlink("pipe.wav", dir / "link-to-pipe.wav");

    const struct {
        std::string name;
        std::string error;  // empty: decodes
    } cases[] = {
        {"clip.wav", ""},
        {"link-to-clip.wav", ""},
        {"pipe.wav", "I/O error: not a regular file"},
        {"link-to-pipe.wav", "I/O error: not a regular file"},
        {"folder.wav", "I/O error: Is a directory (os error 21)"},
        {"/dev/null", "I/O error: not a regular file"},  // a device; the absolute name stands alone
        // Cut short at its NUL, the name would be the clip's.
        {std::string("clip.wav\0.mp3", 13), "I/O error: path contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = load_audio(dir / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(audio) << audio.error().message();
            EXPECT_EQ(audio->sample_rate, 16000u);
        } else {
            ASSERT_FALSE(audio);
            EXPECT_EQ(audio.error().kind(), VoxCpmError::Kind::Io);
            EXPECT_EQ(audio.error().message(), c.error);
        }
    }
    fs::remove_all(dir);
}
#endif

TEST(LoadAudio, DecodingStopsPastTheLimitAndGivesTheWholeDuration) {
    // Five seconds at 8000 Hz; the lossy files are a little longer (encoder delay and padding).
    for (const char* file : {"five_seconds.wav", "five_seconds.flac", "five_seconds.mp3", "five_seconds.ogg"}) {
        SCOPED_TRACE(file);
        auto whole = load_audio(kCorpus / file);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_FALSE(whole->over_limit());

        auto stopped = load_audio(kCorpus / file, limit(1.8));
        ASSERT_TRUE(stopped) << stopped.error().message();
        ASSERT_TRUE(stopped->over_limit());
        EXPECT_NEAR(stopped->over_limit()->seconds, 5.0, 0.3);
        EXPECT_FALSE(stopped->over_limit()->at_least);
        // Only what lies up to the limit is decoded, with the packet that passed it.
        EXPECT_GT(stopped->samples.size(), 3 * 8000u / 2);
        EXPECT_LT(stopped->samples.size(), 3 * 8000u);
        EXPECT_TRUE(std::equal(stopped->samples.begin(), stopped->samples.end(), whole->samples.begin()));

        auto within = load_audio(kCorpus / file, limit(6.0));
        ASSERT_TRUE(within) << within.error().message();
        EXPECT_FALSE(within->over_limit());
        EXPECT_EQ(within->samples, whole->samples);
    }
}

TEST(LoadAudio, TheLimitJudgesTheAudioWithoutTheCodecsPrimingAndPadding) {
    // Clips made as exactly a minute, a half second more, or (exact codecs) one sample more.
    const struct {
        const char* file;
        std::uint32_t rate;
        std::size_t priming;  // accepted: kept in the samples handed on, at least this many
        double refused_seconds;  // 0: accepted; else the length given, within `tolerance`
        double tolerance = 0;
    } cases[] = {
        // MP3 at 8 kHz: the stated priming (1105) runs over two frames of 576.
        {"minute.mp3", 8000, 1105, 0},
        {"minute.opus", 48000, 312, 0},
        {"minute.webm", 48000, 312, 0},
        {"minute.ogg", 22050, 0, 0},  // states its end only
        // States nothing: one frame at each end is taken as priming and padding.
        {"minute.m4a", 8000, 1024, 0},
        {"minute.aac", 8000, 1024, 0},
        {"minute.mka", 22050, 0, 0},
        // Stopped early, with the duration the container states, less the priming the file
        // states (MP3); the padding, and priming the file does not state (AAC), stay in it.
        {"minute_and_a_half_second.mp3", 8000, 0, 60.5, 0.1},
        {"minute_and_a_half_second.m4a", 8000, 0, 60.5, 0.25},
        // Lossless, and PCM (A-law) that is not lossless: no frame is allowed for.
        {"minute_and_a_sample.flac", 8000, 0, 60.000125, 1e-9},
        {"minute_and_a_sample.wav", 8000, 0, 60.000125, 1e-9},
        // ADPCM has no priming, and pads its last block (2041 samples here) only.
        {"minute_ima_adpcm.wav", 16000, 0, 0},
        {"minute_and_a_fifth_second_ima_adpcm.wav", 16000, 0, 60.2, 0.13},
        // TTA's last frame is short, but the decoder asks for a whole frame's room (1.04 s).
        {"minute_tta.mka", 16000, 0, 0},
        {"minute_and_a_half_second_tta.mka", 16000, 0, 60.5, 1e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto audio = load_audio(kCorpus / c.file, limit(60.0));
        ASSERT_TRUE(audio) << audio.error().message();
        EXPECT_EQ(audio->sample_rate, c.rate);
        if (c.refused_seconds > 0) {
            ASSERT_TRUE(audio->over_limit());
            EXPECT_GT(audio->over_limit()->seconds, 60.0);
            EXPECT_NEAR(audio->over_limit()->seconds, c.refused_seconds, c.tolerance);
            EXPECT_FALSE(audio->over_limit()->at_least);
            continue;
        }
        EXPECT_FALSE(audio->over_limit()) << audio->over_limit()->seconds;
        // Every decoded sample is handed on, the codec's priming and padding too.
        auto length = measure_audio(kCorpus / c.file);
        ASSERT_TRUE(length) << length.error().message();
        EXPECT_EQ(audio->samples.size(), length->samples);
        EXPECT_GE(audio->samples.size(), 60 * c.rate + c.priming);
    }
}

TEST(LoadAudio, ADurationBelowWhatIsDecodedGivesALowerBound) {
    // The MP3 file's Info frame says how many frames it holds; claim 2 of them. Decoding passes
    // the limit with the claim behind it, and stops there: the length is known only to be more
    // than what was decoded.
    std::vector<std::uint8_t> bytes = read_bytes(kCorpus / "five_seconds.mp3");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t tag = text.find("Info");
    if (tag == std::string_view::npos) tag = text.find("Xing");
    ASSERT_NE(tag, std::string_view::npos);
    ASSERT_TRUE(bytes[tag + 7] & 1) << "the tag holds no frame count";
    for (std::size_t i = 0; i < 4; ++i) bytes[tag + 8 + i] = i == 3 ? 2 : 0;

    auto whole = load_audio(std::span<const std::uint8_t>(bytes));
    auto stopped = load_audio(std::span<const std::uint8_t>(bytes), limit(2.0));
    ASSERT_TRUE(whole && stopped);
    ASSERT_TRUE(stopped->over_limit());
    EXPECT_TRUE(stopped->over_limit()->at_least);
    EXPECT_GT(stopped->over_limit()->seconds, 2.0);
    EXPECT_LT(stopped->over_limit()->seconds, 2.5);
    EXPECT_LT(stopped->samples.size(), 3 * 8000u);
    EXPECT_TRUE(std::equal(stopped->samples.begin(), stopped->samples.end(), whole->samples.begin()));
}

struct OutputDeleter {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr) {
            std::uint8_t* data = nullptr;
            avio_close_dyn_buf(context->pb, &data);
            av_free(data);
        }
        avformat_free_context(context);
    }
};

// The bytes of a file of `muxer` holding the packets of the audio file `from`, each passed to
// `change` (with its index) first, written as to a pipe where `seekable` is false.
std::vector<std::uint8_t> remux(const std::filesystem::path& from, const char* muxer,
                                const std::function<void(AVPacket&, std::size_t)>& change, bool seekable = true) {
    AVFormatContext* raw_input = nullptr;
    if (avformat_open_input(&raw_input, from.c_str(), nullptr, nullptr) < 0) return {};
    av::FormatContext input(raw_input);
    AVFormatContext* raw_output = nullptr;
    if (avformat_find_stream_info(raw_input, nullptr) < 0 ||
        avformat_alloc_output_context2(&raw_output, nullptr, muxer, nullptr) < 0)
        return {};
    std::unique_ptr<AVFormatContext, OutputDeleter> output(raw_output);
    AVStream* stream = avformat_new_stream(raw_output, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, raw_input->streams[0]->codecpar) < 0 ||
        avio_open_dyn_buf(&raw_output->pb) < 0)
        return {};
    stream->codecpar->codec_tag = 0;
    // A memory buffer can be written back into, so the muxer would seek unless told not to.
    if (!seekable) raw_output->pb->seekable = 0;
    if (avformat_write_header(raw_output, nullptr) < 0) return {};
    av::Packet packet(av_packet_alloc());
    for (std::size_t i = 0; av_read_frame(raw_input, packet.get()) >= 0; ++i) {
        packet->time_base = raw_input->streams[0]->time_base;
        change(*packet, i);
        av_packet_rescale_ts(packet.get(), raw_input->streams[0]->time_base, stream->time_base);
        packet->stream_index = 0;
        const int written = av_write_frame(raw_output, packet.get());
        av_packet_unref(packet.get());
        if (written < 0) return {};
    }
    if (av_write_trailer(raw_output) < 0) return {};
    std::uint8_t* data = nullptr;
    const int size = avio_close_dyn_buf(raw_output->pb, &data);
    raw_output->pb = nullptr;
    std::vector<std::uint8_t> bytes(data, data + size);
    av_free(data);
    return bytes;
}

// Gives a packet skip data saying to skip `skip` samples at its start and discard `discard` at
// its end, which the Matroska muxer writes as the block's DiscardPadding (only the discard).
void attach_trim(AVPacket& packet, std::uint32_t skip, std::uint32_t discard) {
    std::uint8_t* data = av_packet_new_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, 10);
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<std::uint8_t>(skip >> (8 * i));
        data[4 + i] = static_cast<std::uint8_t>(discard >> (8 * i));
    }
}

// Matroska blocks whose DiscardPadding says their whole length is padding.
std::vector<std::uint8_t> every_block_discarded(const std::filesystem::path& from, const char* muxer,
                                                std::uint32_t rate) {
    return remux(from, muxer, [rate](AVPacket& packet, std::size_t) {
        const auto samples = av_rescale_q(packet.duration, packet.time_base, AVRational{1, static_cast<int>(rate)});
        attach_trim(packet, 0, static_cast<std::uint32_t>(samples));
    });
}

// A Matroska file whose first block's DiscardPadding is 2·10⁹ samples before the block's start:
// written as padding after its end, then turned negative in place.
std::vector<std::uint8_t> first_block_skips_hours(const std::filesystem::path& from, const char* muxer) {
    constexpr std::uint32_t skip = 2'000'000'000;
    std::vector<std::uint8_t> bytes = remux(from, muxer, [](AVPacket& packet, std::size_t i) {
        if (i == 0) attach_trim(packet, 0, skip);
    });
    // The DiscardPadding element: its ID, a one-byte size, a big-endian signed value.
    const std::uint8_t id[] = {0x75, 0xa2};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(id), std::end(id));
    if (at == bytes.end() || bytes.end() - at < 3) return {};
    const std::size_t length = *(at + 2) & 0x7f;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value << 8 | *(at + 3 + i);
    value = ~value + 1;
    for (std::size_t i = 0; i < length; ++i) *(at + 3 + i) = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    return bytes;
}

// Ogg's CRC-32: polynomial 0x04c11db7, not reflected, starting from 0.
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t byte : bytes) {
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// Sets the CRC of the Ogg page of `size` bytes at `at`, which is computed with the field as zeros.
void set_page_crc(std::vector<std::uint8_t>& ogg, std::size_t at, std::size_t size) {
    std::fill_n(ogg.begin() + at + 22, 4, 0);
    const std::uint32_t crc = ogg_crc(std::span(ogg).subspan(at, size));
    for (std::size_t i = 0; i < 4; ++i) ogg[at + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// The size of the Ogg page at `at`: its header, segment table and segments.
std::size_t page_size(const std::vector<std::uint8_t>& ogg, std::size_t at) {
    std::size_t size = 27 + ogg[at + 26];
    for (std::size_t segment = 0; segment < ogg[at + 26]; ++segment) size += ogg[at + 27 + segment];
    return size;
}

// An Ogg file whose every page after the two header pages ends the stream at granule position
// 0: each packet's whole length is end padding.
std::vector<std::uint8_t> every_page_ends_at_zero(std::vector<std::uint8_t> ogg) {
    std::size_t page = 0;
    for (std::size_t at = 0; at + 27 <= ogg.size(); ++page) {
        if (std::string_view(reinterpret_cast<const char*>(&ogg[at]), 4) != "OggS") return {};
        const std::size_t size = page_size(ogg, at);
        if (page >= 2 && at + size <= ogg.size()) {
            ogg[at + 5] |= 0x04;                      // end of stream
            std::fill_n(ogg.begin() + at + 6, 8, 0);  // granule position
            set_page_crc(ogg, at, size);
        }
        at += size;
    }
    return ogg;
}

// A mono IMA ADPCM WAV file of `blocks` blocks of 64 KB, 131,057 samples each, all silence.
std::vector<std::uint8_t> ima_adpcm_wav(std::uint32_t rate, std::uint32_t blocks) {
    constexpr std::uint32_t block_align = 65532;
    constexpr std::uint32_t samples_per_block = (block_align - 4) * 2 + 1;
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto tag = [&](const char* text) { out.insert(out.end(), text, text + 4); };
    const std::uint32_t data = blocks * block_align;
    tag("RIFF");
    put(4 + 8 + 20 + 8 + data, 4);
    tag("WAVE");
    tag("fmt ");
    put(20, 4);
    put(0x11, 2);  // IMA ADPCM
    put(1, 2);
    put(rate, 4);
    put(static_cast<std::uint32_t>(std::uint64_t{rate} * block_align / samples_per_block), 4);
    put(block_align, 2);
    put(4, 2);
    put(2, 2);       // cbSize
    put(0xffff, 2);  // samplesPerBlock holds 16 bits; FFmpeg counts them from the block's size
    tag("data");
    put(data, 4);
    out.resize(out.size() + data, 0);  // each block: predictor 0, step index 0, then silence
    return out;
}

// The clip is refused by a limit of 60 s, with no more than `kept_seconds` decoded.
void expect_refused_within(const std::vector<std::uint8_t>& bytes, std::uint32_t rate, double kept_seconds) {
    ASSERT_FALSE(bytes.empty());
    auto audio = load_audio(std::span<const std::uint8_t>(bytes), limit(60.0));
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->sample_rate, rate);
    ASSERT_TRUE(audio->over_limit());
    EXPECT_GT(audio->over_limit()->seconds, 60.0);
    EXPECT_LE(audio->samples.size(), kept_seconds * rate);
}

TEST(LoadAudio, WhatAFileStatesMovesTheLimitBy2SecondsAtMost) {
    // Three minutes, and files that state more priming and padding than any codec has, or
    // frames so long that one of them holds more than the limit.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t rate;
        double kept_seconds;  // the most that may be decoded: the limit and 2 s, exact codecs a frame past it
    } cases[] = {
        {"Opus, every block discarded", every_block_discarded(kCorpus / "three_minutes.webm", "webm", 48000), 48000, 62},
        {"Opus, the first block skips hours", first_block_skips_hours(kCorpus / "three_minutes.webm", "webm"), 48000, 62},
        // Lossless, so judged to the sample, whatever its blocks state: decoding ends with the frame
        // (half a second) that passes the limit.
        {"FLAC, every block discarded", every_block_discarded(kCorpus / "three_minutes.flac", "matroska", 8000), 8000, 60.5},
        {"FLAC, the first block skips hours", first_block_skips_hours(kCorpus / "three_minutes.flac", "matroska"), 8000, 60.5},
        {"Ogg Opus, every page ends at 0", every_page_ends_at_zero(read_bytes(kCorpus / "three_minutes.opus")), 48000, 62},
        {"IMA ADPCM, 64 KB blocks at 1 kHz, 131 s a block", ima_adpcm_wav(1000, 2), 1000, 62},
        {"IMA ADPCM, 64 KB blocks at 8 kHz, 81.9 s", ima_adpcm_wav(8000, 5), 8000, 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_within(c.bytes, c.rate, c.kept_seconds);
    }
}

TEST(LoadAudio, AnUnstatedLengthPastTheLimitIsALowerBound) {
    // ffmpeg writing WebM to a pipe states no duration; the rest of the file stays undecoded.
    auto piped = load_audio(kCorpus / "three_minutes_piped.webm", limit(60.0));
    ASSERT_TRUE(piped) << piped.error().message();
    ASSERT_TRUE(piped->over_limit());
    EXPECT_TRUE(piped->over_limit()->at_least);
    EXPECT_GT(piped->over_limit()->seconds, 60.0);
    EXPECT_LE(piped->samples.size(), 62 * 48000u);

    // Written to a file, the same audio states its three minutes.
    auto stated = load_audio(kCorpus / "three_minutes.webm", limit(60.0));
    ASSERT_TRUE(stated && stated->over_limit());
    EXPECT_FALSE(stated->over_limit()->at_least);
    EXPECT_NEAR(stated->over_limit()->seconds, 180.0, 0.1);
    EXPECT_EQ(stated->samples, piped->samples);
}

// An ALAC file in CAF by ffmpeg, its description chunk stating `rate`.
std::vector<std::uint8_t> caf_stating_rate(double rate) {
    std::vector<std::uint8_t> caf = read_bytes(kCorpus / "caf_alac_stereo.caf");
    const std::string_view text(reinterpret_cast<const char*>(caf.data()), caf.size());
    const std::size_t desc = text.find("desc");
    if (desc == std::string_view::npos) return {};
    const auto bits = std::bit_cast<std::uint64_t>(rate);
    for (std::size_t i = 0; i < 8; ++i) caf[desc + 12 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
    return caf;
}

// A Vorbis file in Ogg by ffmpeg, its identification header stating `channels`.
std::vector<std::uint8_t> vorbis_stating_channels(std::uint8_t channels) {
    std::vector<std::uint8_t> ogg = read_bytes(kCorpus / "vorbis_stereo.ogg");
    const std::string_view text(reinterpret_cast<const char*>(ogg.data()), ogg.size());
    const std::size_t header = text.find("\x01vorbis");
    if (header == std::string_view::npos || text.substr(0, 4) != "OggS") return {};
    ogg[header + 11] = channels;
    set_page_crc(ogg, 0, page_size(ogg, 0));
    return ogg;
}

TEST(ClipLimits, RatesAndChannelCountsNoRecordingUsesAreRefusedBeforeAnythingIsDecoded) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<ClipRefusal> refusal;  // none: accepted
    } cases[] = {
        {"WAV at 2147483647 Hz", crafted::wav(2147483647, 1, 1000), RateOutOfRange{2147483647}},
        {"ALAC in CAF at 2147483647 Hz", caf_stating_rate(2147483647), RateOutOfRange{2147483647}},
        {"WAV at 999 Hz", crafted::wav(999, 1, 1000), RateOutOfRange{999}},
        {"WAV at 384001 Hz", crafted::wav(384001, 1, 1000), RateOutOfRange{384001}},
        {"WAV in 9 channels", crafted::wav(16000, 9, 1000), TooManyChannels{9}},
        {"Vorbis in 255 channels", vorbis_stating_channels(255), TooManyChannels{255}},
        {"WAV at 1000 Hz", crafted::wav(1000, 1, 1000), std::nullopt},
        {"WAV at 384000 Hz in 8 channels", crafted::wav(384000, 8, 1000), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        auto audio = load_audio(std::span<const std::uint8_t>(c.bytes), limit(60.0));
        ASSERT_TRUE(audio) << audio.error().message();
        if (!c.refusal) {
            EXPECT_FALSE(audio->refusal);
            EXPECT_EQ(audio->samples.size(), 1000u);
            continue;
        }
        ASSERT_TRUE(audio->refusal);
        EXPECT_EQ(audio->refusal->index(), c.refusal->index());
        if (auto* rate = std::get_if<RateOutOfRange>(&*audio->refusal)) {
            EXPECT_EQ(rate->sample_rate, std::get<RateOutOfRange>(*c.refusal).sample_rate);
        }
        if (auto* channels = std::get_if<TooManyChannels>(&*audio->refusal)) {
            EXPECT_EQ(channels->channels, std::get<TooManyChannels>(*c.refusal).channels);
        }
        EXPECT_EQ(audio->work.packets_read, 0u);
        EXPECT_EQ(audio->work.samples_decoded, 0u);
    }
}

TEST(ClipLimits, EveryFrameCountsAtItsOwnRate) {
    // 5 s at 8 kHz then 20 s at 48 kHz: 25 s, in two runs, where counting every frame at the first
    // rate would make 125 s of it.
    auto mp3 = load_audio(kCorpus / "joined_8k_48k.mp3", limit(60.0));
    ASSERT_TRUE(mp3) << mp3.error().message();
    EXPECT_FALSE(mp3->refusal);
    ASSERT_EQ(mp3->runs.size(), 2u);
    EXPECT_EQ(mp3->runs[0].sample_rate, 8000u);
    EXPECT_EQ(mp3->runs[1].sample_rate, 48000u);
    // Each part with its encoder's priming and padding.
    EXPECT_GE(mp3->runs[0].length, 5 * 8000u);
    EXPECT_LE(mp3->runs[0].length, 5 * 8000u + 3000);
    EXPECT_GE(mp3->runs[1].length, 20 * 48000u);
    EXPECT_LE(mp3->runs[1].length, 20 * 48000u + 3000);
    EXPECT_EQ(mp3->runs[0].length + mp3->runs[1].length, mp3->samples.size());

    // Ogg links of 31.2 s at 8 kHz then 30 s at 48 kHz: the container's duration, the last link's end
    // counted at the first link's rate, would be 180 s; decoding stops past the limit, in the second.
    auto ogg = load_audio(kCorpus / "chained_8k_48k.ogg", limit(60.0));
    ASSERT_TRUE(ogg) << ogg.error().message();
    ASSERT_TRUE(ogg->over_limit());
    EXPECT_GT(ogg->over_limit()->seconds, 60.0);
    EXPECT_LT(ogg->over_limit()->seconds, 62.5);
    ASSERT_EQ(ogg->runs.size(), 2u);

    // 1 s at 96 kHz then 60 s at 8 kHz: 61 s, where counting every frame at the first rate would make
    // 6 s of it. ADTS states no length.
    auto aac = load_audio(kCorpus / "joined_96k_8k.aac", limit(60.0));
    ASSERT_TRUE(aac) << aac.error().message();
    ASSERT_TRUE(aac->over_limit());
    EXPECT_TRUE(aac->over_limit()->at_least);
    EXPECT_GT(aac->over_limit()->seconds, 60.0);
    EXPECT_LT(aac->over_limit()->seconds, 61.0);
}

TEST(ClipLimits, TheDemuxersOwnWorkIsBounded) {
    // Each tag of a WAV header is stored after a search through those before it: 40,000 of them
    // take seconds to read, where the work budget of a header is half a second. Behind more chunks
    // than the scan for tags visits, they are FFmpeg's to read.
    const std::vector<std::uint8_t> tagged =
        crafted::wav(16000, 1, 16000, tag_clips::joined(crafted::junk_chunks(kMostScanVisits), crafted::info_list(40000)));
    auto tags = load_audio(std::span<const std::uint8_t>(tagged), limit(60.0));
    ASSERT_TRUE(tags) << tags.error().message();
    ASSERT_TRUE(tags->refusal);
    EXPECT_TRUE(std::holds_alternative<OverWorkBudget>(*tags->refusal));

    // An index of 24 bytes for each of 2.5 million one-byte packets would take 60 MB: it is not
    // built, so no packet is read.
    const std::vector<std::uint8_t> m4a = crafted::one_byte_packets_m4a(2'500'000);
    auto packets = load_audio(std::span<const std::uint8_t>(m4a), limit(60.0));
    ASSERT_TRUE(packets) << packets.error().message();
    EXPECT_EQ(packets->work.packets_read, 0u);
    EXPECT_TRUE(packets->samples.empty());
}

TEST(LoadAudio, DamagedPacketsAreSkippedWithoutSilence) {
    // Overwrite the middle of an MP3 file with noise: the decoder drops what it cannot read,
    // so the result comes out shorter and still decodes the rest.
    std::vector<std::uint8_t> bytes = read_bytes(kCorpus / "mp3_stereo.mp3");
    auto intact = load_audio(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(intact);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919u);
    auto damaged = load_audio(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(damaged) << damaged.error().message();
    EXPECT_LT(damaged->samples.size(), intact->samples.size());
    EXPECT_GT(damaged->samples.size(), intact->samples.size() / 2);
}

}  // namespace
}  // namespace tessalin
