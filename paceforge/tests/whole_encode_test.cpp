// A re-timed file takes the input's place only when it is whole: the sample counts each codec
// may give back, real encodes into every format the encoder writes, stand-ins for ffmpeg that
// exit with 0 after cutting their output short, and a real file system that fills up.

#include "app/whole_encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "audio/load_audio.hpp"
#include "support/retime_fixture.hpp"

#ifdef __linux__
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace paceforge::testing {
namespace {

TEST(WholeEncodeRange, ALosslessCodecGivesBackExactlyWhatALossyOneAddsAtItsEdges) {
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* codec;
        bool lossless;
        std::uint64_t handed;
        std::uint32_t handed_rate, decoded_rate;
        SampleCountRange expected;
    } cases[] = {
        {"flac", true, 16000, 16000, 16000, {16000, 16000}},
        {"pcm_s16le", true, 0, 16000, 16000, {0, 0}},
        // Resampled: 100 samples at 44.1 kHz are 50 at 22.05 kHz, give or take one.
        {"pcm_s16le", true, 100, 44100, 22050, {49, 51}},
        {"mp3", false, 16000, 16000, 16000, {16000 + 1152, 16000 + 2303}},
        {"mp2", false, 1153, 44100, 44100, {1153, 1153 + 1151}},
        // 44100 samples at 44.1 kHz are 48000 at 48 kHz; then the pre-skip and up to a frame.
        {"opus", false, 44100, 44100, 48000, {47999 + 312, 48001 + 1271}},
        // 7 samples at 44.1 kHz are 7.62 at 48 kHz: 7 or 8, give or take one.
        {"opus", false, 7, 44100, 48000, {6 + 312, 9 + 1271}},
        {"speex", false, 320, 16000, 16000, {320, 320 + 639}},
        // A lossy codec not measured gives back at least what it was handed.
        {"nellymoser", false, 1000, 8000, 8000, {1000, unbounded}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.handed));
        const SampleCountRange range = whole_encode_range(c.codec, c.lossless, c.handed, c.handed_rate, c.decoded_rate);
        EXPECT_EQ(range.least, c.expected.least);
        EXPECT_EQ(range.most, c.expected.most);
    }
}

TEST_F(RetimeTest, EveryFormatTheEncoderWritesIsFoundWhole) {
    // Real encodes must pass the check whatever the codec puts at the edges: lossless ones
    // (exact at any rate), and at every rate LAME's MP3 (frames of 576 below 32 kHz), MP2, Opus
    // (always 48 kHz, so resampled from the others) in Ogg and WebM, and Speex (8, 16 or
    // 32 kHz). The input is a WAV file under the name: the loader goes by its content, and
    // ffmpeg by the name.
    const struct {
        const char* ending;
        std::vector<std::uint32_t> rates;
    } formats[] = {
        {"wav", {44100}},  {"flac", {44100}}, {"aiff", {44100}}, {"caf", {44100}}, {"oga", {44100}},
        {"mp3", {8000, 22050, 44100, 48000}}, {"mp2", {8000, 22050, 44100, 48000}},
        {"opus", {8000, 22050, 44100, 48000}}, {"webm", {44100}}, {"spx", {8000, 22050, 44100, 48000}},
    };
    for (const auto& format : formats) {
        for (std::uint32_t rate : format.rates) {
            SCOPED_TRACE(std::string(format.ending) + " at " + std::to_string(rate));
            const std::string name = std::string("take.") + format.ending;
            const std::string file = wav_file(name, rate, rate + 77);
            auto result = run({"1.25", FFMPEG_PROGRAM, file});
            EXPECT_TRUE(result) << result.error();
            EXPECT_EQ(entries(), std::set<std::string>{name});
            fs::remove(file);
        }
    }
    EXPECT_TRUE(temp_root_is_empty());
}

#ifndef _WIN32
TEST_F(RetimeTest, AnEncodeCutShortOrLeftEmptyIsNeverInstalled) {
    // Stand-ins that run the real ffmpeg, then spoil its output and exit with 0, as ffmpeg
    // itself does when the last writes of an encode fail.
    const struct {
        const char* name;
        const char* spoil;  // shell commands on the output, "$out"
    } spoilers[] = {
        {"cut to half", "truncate -s $(( $(stat -c %s \"$out\") / 2 )) \"$out\""},
        {"its last 2 KiB cut", "truncate -s -2048 \"$out\""},
        {"left empty", ": > \"$out\""},
    };
    for (const auto& spoiler : spoilers) {
        const std::string script = ffmpeg_script(
            "spoiling-ffmpeg", std::string("out=\"${10}\"\n'") + FFMPEG_PROGRAM + "' \"$@\" || exit $?\n" + spoiler.spoil +
                                   "\nexit 0\n");
        for (const char* ending : {"wav", "flac", "mp3", "opus"}) {
            SCOPED_TRACE(std::string(spoiler.name) + ", " + ending);
            // A WAV file under the name (ffmpeg encodes by the name, the loader goes by content).
            const std::string file = wav_file(std::string("take.") + ending, 16000, 2 * 16000);
            const std::string before = read_text(file);
            auto result = run({"1.25", script, file});
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "ffmpeg failed on " + file);
            EXPECT_EQ(read_text(file), before);
            EXPECT_EQ(entries(), (std::set<std::string>{"spoiling-ffmpeg", std::string("take.") + ending}));
            fs::remove(file);
        }
    }
    EXPECT_EQ(report_.str(), "");
    EXPECT_TRUE(temp_root_is_empty());
}
#endif

#ifdef __linux__
// A tmpfs of its own at `path`, detached when it ends.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& path, std::size_t bytes) : path_(path) {
        fs::create_directories(path);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("paceforge-test", path.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when mounted, else why not.
    const std::string& error() const { return error_; }

    // Fills the file system up to `free_bytes` left, with a file of its own.
    void leave_free(std::uintmax_t free_bytes) const {
        fs::remove(path_ / "filler");
        struct statvfs info {};
        ASSERT_EQ(::statvfs(path_.c_str(), &info), 0);
        const std::uintmax_t available = static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
        ASSERT_GE(available, free_bytes);
        std::ofstream filler(path_ / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        for (std::uintmax_t left = available - free_bytes; left > 0;) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
            filler.write(block.data(), static_cast<std::streamsize>(step));
            left -= step;
        }
    }

private:
    fs::path path_;
    std::string error_;
};

TEST_F(RetimeTest, AFullDiskNeverLeavesACutShortFile) {
    // ffmpeg exits with 0 when the disk fills up while it writes the last part of an encode:
    // a sweep of free space around the re-timed file's size must end either with the whole
    // re-timed file or with the old one, byte for byte, and nothing else left.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN)";
    const SmallFileSystem disk(dir_ / "disk", 2 << 20);
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.error();
    const std::string file = (dir_ / "disk" / "song.flac").string();

    // Ten seconds of pink noise, which FLAC cannot squeeze much; re-timed once with room to
    // spare for the file it should become.
    const std::string source = (dir_ / "song.flac").string();
    auto made = tessalin::platform::run_process(
        FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "anoisesrc=d=10:c=pink:r=16000:a=0.3:s=7", "-sample_fmt", "s16", source});
    ASSERT_TRUE(made && made->success());
    const std::string original = read_text(source);
    fs::copy_file(source, file);
    ASSERT_TRUE(run({"1.05", FFMPEG_PROGRAM, file}));
    const std::string retimed = read_text(file);
    ASSERT_NE(retimed, original);

    int replaced = 0, kept = 0;
    const auto size = static_cast<std::intmax_t>(retimed.size());
    for (std::intmax_t free_bytes = size - 48 * 1024; free_bytes <= size + 12 * 1024; free_bytes += 4096) {
        SCOPED_TRACE("free bytes: " + std::to_string(free_bytes));
        fs::remove(dir_ / "disk" / "filler");
        fs::remove(file);
        fs::copy_file(source, file);
        disk.leave_free(static_cast<std::uintmax_t>(free_bytes));
        const ProgramRun result = run_program("1.05 '" + std::string(FFMPEG_PROGRAM) + "' '" + file + "'");
        ASSERT_TRUE(WIFEXITED(result.status));
        if (WEXITSTATUS(result.status) == 0) {
            ++replaced;
            EXPECT_EQ(read_text(file), retimed);
        } else {
            ++kept;
            EXPECT_EQ(WEXITSTATUS(result.status), 1);
            EXPECT_TRUE(result.err.ends_with("Error: \"ffmpeg failed on " + file + "\"\n")) << result.err;
            EXPECT_EQ(read_text(file), original);
        }
        EXPECT_EQ(entries(dir_ / "disk"), (std::set<std::string>{"filler", "song.flac"}));
        EXPECT_TRUE(temp_root_is_empty());
    }
    // The sweep straddles the end of the encode.
    EXPECT_GT(replaced, 0);
    EXPECT_GT(kept, 0);
}
#endif

}  // namespace
}  // namespace paceforge::testing
