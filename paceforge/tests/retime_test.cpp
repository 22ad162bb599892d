#include "app/retime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <sstream>

#include "audio/load_audio.hpp"
#include "audio/wav_writer.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"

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

// A run of the program as a user starts it: its wait status and what it printed.
struct ProgramRun {
    int status;
    std::string out, err;
};

// A WAV file of one second of tone at 16 kHz with the permission bits `mode`; its path.
std::string second_of_tone(const fs::path& path, fs::perms mode) {
    EXPECT_TRUE(tessalin::write_wav(path, tone(16000, 16000), 16000));
    fs::permissions(path, mode);
    return path.string();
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
    // file it is given, "encodes" it by copying it to its output, and ends with `status`.
    std::string fake_ffmpeg(int status) {
        const fs::path script = dir_ / "fake-ffmpeg";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$@\" >> '" << (dir_ / "args.txt").string() << "'\n"
                              << "cp \"$5\" '" << (dir_ / "seen.wav").string() << "'\n"
                              << "cp \"$5\" \"${10}\"\n"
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

    // The program run by the shell with `arguments`, its output and error caught in files of
    // the test's folder; `before` goes in front of the command (a pipe into it).
    ProgramRun run_program(const std::string& arguments, const std::string& before = "") const {
        const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
        const std::string command = before + "'" + PACEFORGE_PROGRAM + "' " + arguments + " > '" + out.string() +
                                    "' 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        return {status, read_text(out), read_text(err)};
    }

    // The names in the test's folder.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    // Whether `name` is that of the file ffmpeg encodes into: ".paceforge-", 8 hex digits, `ending`.
    static bool is_encoding_name(const std::string& name, const std::string& ending) {
        const std::string prefix = ".paceforge-";
        return name.size() == prefix.size() + 8 + ending.size() && name.starts_with(prefix) && name.ends_with(ending) &&
               name.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 8;
    }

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
    // ffmpeg writes a new file beside each input, under a short name of its own with the
    // input's ending, which then takes the input's place.
    const std::string output = lines[9];
    EXPECT_EQ(fs::path(output).parent_path(), dir_);
    EXPECT_TRUE(is_encoding_name(fs::path(output).filename().string(), ".wav")) << output;
    const std::vector<std::string> first(lines.begin(), lines.begin() + 10);
    EXPECT_EQ(first, (std::vector<std::string>{"-y", "-loglevel", "error", "-i", wav, "-sample_fmt", "s16",
                                               "-compression_level", "8", output}));
    EXPECT_TRUE(is_encoding_name(lines[19], ".wav")) << lines[19];  // beside "-dash.wav" in the current folder

    // The last WAV file ffmpeg saw holds the second file's stretched audio, which is now
    // "-dash.wav"; nothing else is left beside the inputs, and the temporary folder is gone.
    auto seen = tessalin::load_audio(dir_ / "seen.wav");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sample_rate, 16000u);
    EXPECT_EQ(seen->samples.size(), 12800u);
    EXPECT_EQ(read_text(dir_ / "-dash.wav"), read_text(dir_ / "seen.wav"));
    EXPECT_EQ(tessalin::load_audio(input)->samples.size(), 76800u);
    EXPECT_EQ(entries(), (std::set<std::string>{"-dash.wav", "args.txt", "fake-ffmpeg", "seen.wav", "voice.wav"}));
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
    const std::string before = read_text(input);
    // The stand-in writes its output, then fails: what it wrote goes, the input stays whole.
    auto failed = run({"1.5", fake_ffmpeg(3), input});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffmpeg failed on " + input);
    EXPECT_EQ(read_text(input), before);
    EXPECT_EQ(entries(), (std::set<std::string>{"args.txt", "fake-ffmpeg", "seen.wav", "voice.wav"}));

    auto missing = run({"1.5", (dir_ / "no-such-ffmpeg").string(), input});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "running ffmpeg: No such file or directory (os error 2)");
    EXPECT_EQ(read_text(input), before);
    EXPECT_EQ(entries(), (std::set<std::string>{"args.txt", "fake-ffmpeg", "seen.wav", "voice.wav"}));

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

#ifndef _WIN32
TEST_F(RetimeTest, TheEncodedFileTakesTheInputsPlaceKeepingItsModeAndLinks) {
    const struct {
        const char* name;
        std::string (*make)(const fs::path& dir);  // gives the file argument
        fs::path written;                          // where the re-timed audio ends up, relative to dir
        unsigned mode;                             // of the written file afterwards
    } cases[] = {
        {"a private file stays private",
         [](const fs::path& dir) { return second_of_tone(dir / "private.wav", fs::perms(0600)); }, "private.wav", 0600},
        {"a group-writable file stays group-writable",
         [](const fs::path& dir) { return second_of_tone(dir / "shared.wav", fs::perms(0664)); }, "shared.wav", 0664},
        {"a link: the file it leads to is replaced, the link stays",
         [](const fs::path& dir) {
             fs::create_directories(dir / "takes");
             second_of_tone(dir / "takes/take1.wav", fs::perms(0640));
             fs::create_symlink("takes/take1.wav", dir / "latest.wav");
             return (dir / "latest.wav").string();
         },
         "takes/take1.wav", 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::string file = c.make(dir_);
        const bool was_link = fs::is_symlink(file);
        ASSERT_TRUE(run({"2", fake_ffmpeg(0), file}));
        const fs::path written = dir_ / c.written;
        EXPECT_EQ(read_text(written), read_text(dir_ / "seen.wav"));
        EXPECT_EQ(fs::is_symlink(file), was_link);
        EXPECT_EQ(static_cast<unsigned>(fs::status(written).permissions()), c.mode);
        // Encoded beside the file it replaces, and nothing left there.
        std::istringstream args(read_text(dir_ / "args.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(args, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(fs::path(lines[9]).parent_path(), written.parent_path());
        EXPECT_EQ(std::distance(fs::directory_iterator(written.parent_path()), fs::directory_iterator()),
                  written.parent_path() == dir_ ? 4 : 1);
    }
}

TEST_F(RetimeTest, AnEncodeThatFfmpegRefusesLeavesTheFileWhole) {
    // ffmpeg opens its output before it finds that the AAC encoder takes no 16-bit samples.
    const std::string wav = wav_file("tone.wav", 16000, 16000);
    const std::string m4a = (dir_ / "voice.m4a").string();
    auto made = tessalin::platform::run_process(FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-i", wav, m4a});
    ASSERT_TRUE(made && made->success());
    fs::remove(wav);
    const std::string before = read_text(m4a);

    const ProgramRun result = run_program("1.5 '" + std::string(FFMPEG_PROGRAM) + "' '" + m4a + "'");
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_TRUE(result.err.ends_with("Error: \"ffmpeg failed on " + m4a + "\"\n")) << result.err;
    EXPECT_EQ(read_text(m4a), before);
    EXPECT_EQ(entries(), (std::set<std::string>{"err.txt", "out.txt", "voice.m4a"}));
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, FfmpegDoesNotReadTheToolsStandardInput) {
    // ffmpeg takes a "q" on its standard input as the order to stop encoding.
    const std::string wav = wav_file("tone.wav", 16000, 20 * 16000);
    const std::string flac = (dir_ / "talk.flac").string();
    auto made = tessalin::platform::run_process(FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-i", wav, flac});
    ASSERT_TRUE(made && made->success());

    const ProgramRun result = run_program("1.5 '" + std::string(FFMPEG_PROGRAM) + "' '" + flac + "'", "printf q | ");
    ASSERT_EQ(WEXITSTATUS(result.status), 0) << result.err;
    EXPECT_EQ(result.out, flac + ": 20.00 s -> 13.34 s\n");
    auto encoded = tessalin::load_audio(flac);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_NEAR(static_cast<double>(encoded->samples.size()) / 16000.0, 13.34, 0.005);
}

TEST_F(RetimeTest, AnInterruptWhileFfmpegRunsLeavesTheFileAndNoTemporaryFiles) {
    // A stand-in for ffmpeg that has written part of its output and goes on for a while.
    const fs::path script = dir_ / "slow-ffmpeg", pid_file = dir_ / "ffmpeg.pid";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf 'partial output' > \"${10}\"\n"
                          << "echo $$ > '" << (dir_ / "pid.tmp").string() << "' && mv '" << (dir_ / "pid.tmp").string()
                          << "' '" << pid_file.string() << "'\n"
                          << "exec sleep 10\n";
    fs::permissions(script, fs::perms::owner_all);
    const std::string input = wav_file("voice.wav", 16000, 16000);
    const std::string before = read_text(input);

    tessalin::testing::StartedChild paceforge(PACEFORGE_PROGRAM,
                                              tessalin::testing::ChildOptions{.arguments = {"1.5", script.string(), input}});
    ASSERT_TRUE(tessalin::testing::wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    pid_t ffmpeg = 0;
    std::ifstream(pid_file) >> ffmpeg;
    ASSERT_FALSE(temp_root_is_empty());  // the WAV file handed to ffmpeg is there

    paceforge.signal(SIGINT);
    const tessalin::testing::ChildRun run = paceforge.finish();
    ASSERT_EQ(run.signal, SIGINT) << run.err;
    EXPECT_FALSE(tessalin::testing::process_exists(ffmpeg));
    EXPECT_EQ(read_text(input), before);
    EXPECT_EQ(entries(), (std::set<std::string>{"ffmpeg.pid", "slow-ffmpeg", "voice.wav"}));
    EXPECT_TRUE(temp_root_is_empty());
}
#endif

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
        const ProgramRun result = run_program(c.arguments);
        ASSERT_NE(result.status, -1);
        EXPECT_EQ(WEXITSTATUS(result.status), c.status);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace paceforge
