#include "app/retime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

#include "audio/load_audio.hpp"
#include "audio/wav_writer.hpp"
#include "platform/process.hpp"

namespace paceforge {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> tone(std::uint32_t rate, std::size_t count) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
    return s;
}

class RetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(SONAREL_BINARY_DIR) / "test-data" /
               ("paceforge-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::remove_all(TEST_TMPDIR);
        fs::create_directories(TEST_TMPDIR);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A stand-in for ffmpeg that records its arguments one per line, keeps a copy of the WAV
    // file it is given, and ends with `status`.
    std::string fake_ffmpeg(int status) {
        const fs::path script = dir_ / "fake-ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$@\" >> '" << (dir_ / "args.txt").string() << "'\n"
                              << "cp \"$5\" '" << (dir_ / "seen.wav").string() << "'\n"
                              << "exit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }

    std::string wav_file(const std::string& name, std::uint32_t rate, std::size_t count) {
        const fs::path path = dir_ / name;
        EXPECT_TRUE(tessalin::write_wav(path, tone(rate, count), rate));
        return path.string();
    }

    std::expected<void, std::string> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "paceforge");
        return paceforge::main(arguments, report_);
    }

    static bool temp_root_is_empty() { return fs::is_empty(TEST_TMPDIR); }

    fs::path dir_;
    std::ostringstream report_;
};

TEST_F(RetimeTest, ArgumentErrors) {
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "usage: paceforge <speed> <ffmpeg> <files...>"},
        {{"1.5"}, "missing ffmpeg path"},
        {{""}, "bad speed: cannot parse float from empty string"},
        {{"x", "ffmpeg", "missing.wav"}, "bad speed: invalid float literal"},  // nothing is loaded
        {{"x"}, "bad speed: invalid float literal"},                          // the speed comes first
        {{"nan", "ffmpeg", "missing.wav"}, "bad speed: not a number"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_EQ(report_.str(), "");
}

TEST_F(RetimeTest, NoFilesDoesNothing) {
    EXPECT_TRUE(run({"1.5", "no-such-ffmpeg"}));
    EXPECT_EQ(report_.str(), "");
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, HandsTheStretchedWavToFfmpegWithExactArguments) {
    const std::string input = wav_file("voice.wav", 48000, 96000);
    const std::string dash = wav_file("-dash.wav", 16000, 16000);
    fs::current_path(dir_);
    ASSERT_TRUE(run({"1.25", fake_ffmpeg(0), input, "-dash.wav"}));
    EXPECT_EQ(report_.str(), input + ": 2.00 s -> 1.60 s\n-dash.wav: 1.00 s -> 0.80 s\n");

    std::istringstream args(read_text(dir_ / "args.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(args, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 20u);
    const std::string wav = lines[4];
    EXPECT_EQ(fs::path(wav).filename(), "paceforge.wav");
    EXPECT_EQ(fs::path(wav).parent_path().parent_path(), fs::path(TEST_TMPDIR));
    const std::vector<std::string> first(lines.begin(), lines.begin() + 10);
    EXPECT_EQ(first, (std::vector<std::string>{"-y", "-loglevel", "error", "-i", wav, "-sample_fmt", "s16",
                                               "-compression_level", "8", input}));
    EXPECT_EQ(lines[19], "./-dash.wav");  // not an option to ffmpeg

    // The last WAV file ffmpeg saw holds the second file's stretched audio; the temporary
    // folder is gone after the run.
    auto seen = tessalin::load_audio(dir_ / "seen.wav");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sample_rate, 16000u);
    EXPECT_EQ(seen->samples.size(), 12800u);
    EXPECT_TRUE(temp_root_is_empty());
    fs::current_path(SONAREL_BINARY_DIR);
}

TEST_F(RetimeTest, StopsAtTheFirstFailure) {
    const std::string first = wav_file("first.wav", 16000, 16000);
    const std::string third = wav_file("third.wav", 16000, 16000);
    const std::string broken = (dir_ / "broken.wav").string();
    std::ofstream(broken) << "not audio at all";

    auto result = run({"2", fake_ffmpeg(0), first, broken, third});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              broken + ": Audio decode error: unsupported feature: core (probe): no suitable format reader found");
    EXPECT_EQ(report_.str(), first + ": 1.00 s -> 0.52 s\n");
    const std::string args = read_text(dir_ / "args.txt");
    EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 10);  // ffmpeg ran for the first file only
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, FfmpegFailuresAreReported) {
    const std::string input = wav_file("voice.wav", 16000, 16000);
    auto failed = run({"1.5", fake_ffmpeg(3), input});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffmpeg failed on " + input);

    auto missing = run({"1.5", (dir_ / "no-such-ffmpeg").string(), input});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "running ffmpeg: No such file or directory (os error 2)");

    auto unreadable = run({"1.5", fake_ffmpeg(0), (dir_ / "absent.wav").string()});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), (dir_ / "absent.wav").string() + ": I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(report_.str(), "");
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, RetimesWithTheRealFfmpeg) {
    // A 2-second 48 kHz stereo FLAC file, re-timed in place at speed 1.25.
    const std::string wav = wav_file("tone.wav", 48000, 96000);
    const std::string flac = (dir_ / "tone.flac").string();
    auto made = tessalin::platform::run_process(FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-i", wav,
                                                                 "-ac", "2", flac});
    ASSERT_TRUE(made && made->success());

    ASSERT_TRUE(run({"1.25", FFMPEG_PROGRAM, flac}));
    EXPECT_EQ(report_.str(), flac + ": 2.00 s -> 1.60 s\n");

    const fs::path probe_out = dir_ / "probe.txt";
    const std::string command = std::string(FFPROBE_PROGRAM) +
                                " -v error -show_entries stream=duration,channels,sample_rate,sample_fmt -of "
                                "default=noprint_wrappers=1 '" + flac + "' > '" + probe_out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string probe = read_text(probe_out);
    EXPECT_NE(probe.find("duration=1.600000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_fmt=s16"), std::string::npos) << probe;
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, ProgramPrintsTheMessageAsALiteralAndExitsWithOne) {
    const struct {
        std::string arguments;
        int status;
        std::string error;
    } cases[] = {
        {"", 1, "Error: \"usage: paceforge <speed> <ffmpeg> <files...>\"\n"},
        {"fast ffmpeg", 1, "Error: \"bad speed: invalid float literal\"\n"},
        {"1.5 ffmpeg 'a\"b\\c.wav'", 1,
         "Error: \"a\\\"b\\\\c.wav: I/O error: No such file or directory (os error 2)\"\n"},
        {"1.5 ffmpeg", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
        const std::string command = std::string(PACEFORGE_PROGRAM) + " " + c.arguments + " > '" + out.string() +
                                    "' 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        ASSERT_NE(status, -1);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_text(err), c.error);
        EXPECT_EQ(read_text(out), "");
    }
}

}  // namespace
}  // namespace paceforge
