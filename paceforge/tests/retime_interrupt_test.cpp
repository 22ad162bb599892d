// What a run leaves when a signal, a limit or a failing flush ends it: the real program,
// signalled while ffmpeg encodes and right after its temporary folder is made, read by a reader
// that goes away, killed outright, run under a file-size limit, and with its flushes to the disk
// failing.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "support/child_process.hpp"
#include "support/retime_fixture.hpp"

namespace paceforge::testing {
namespace {

using tessalin::testing::ChildOptions;
using tessalin::testing::ChildRun;
using tessalin::testing::StartedChild;
using tessalin::testing::wait_until;

class RetimeEndTest : public RetimeTest {
protected:
    // A stand-in for ffmpeg that writes part of its output, its process id (in `pid_file`) and
    // goes on for a while.
    std::string slow_ffmpeg(const fs::path& pid_file) const {
        const fs::path pid_part = dir_ / "pid.tmp";
        return ffmpeg_script("slow-ffmpeg", "printf 'partial output' > \"${10}\"\necho $$ > '" + pid_part.string() +
                                                "' && mv '" + pid_part.string() + "' '" + pid_file.string() +
                                                "'\nexec sleep 10\n");
    }
};

TEST_F(RetimeEndTest, AnInterruptWhileFfmpegRunsLeavesTheFileAndNoTemporaryFiles) {
    // Ctrl-C, a polite kill, a closed terminal or dropped session, Ctrl-\, a broken pipe, a
    // user's signal.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path pid_file = dir_ / "ffmpeg.pid";
        const std::string script = slow_ffmpeg(pid_file);
        const std::string input = wav_file("voice.wav", 16000, 16000);
        const std::string before = read_text(input);

        StartedChild paceforge(PACEFORGE_PROGRAM, ChildOptions{.arguments = {"1.5", script, input}});
        ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
        pid_t ffmpeg = 0;
        std::ifstream(pid_file) >> ffmpeg;
        ASSERT_FALSE(temp_root_is_empty());  // the WAV file handed to ffmpeg is there

        paceforge.signal(signal);
        const ChildRun run = paceforge.finish();
        ASSERT_EQ(run.signal, signal) << run.err;
        EXPECT_FALSE(tessalin::testing::process_exists(ffmpeg));
        EXPECT_EQ(read_text(input), before);
        EXPECT_EQ(entries(), (std::set<std::string>{"ffmpeg.pid", "slow-ffmpeg", "voice.wav"}));
        EXPECT_TRUE(temp_root_is_empty());
    }
}

TEST_F(RetimeEndTest, ReadByAReaderThatStopsAfterOneLineTheRunLeavesNothing) {
    // `paceforge … | head -n 1`: the second report line meets a pipe whose reader has gone. A
    // stand-in for ffmpeg ends its second encode only once the reader is gone, which it finds
    // by writing to the same pipe, so that the line comes after.
    const std::string state = dir_.string();
    const std::string script = ffmpeg_script(
        "ffmpeg-after-the-reader", "trap '' PIPE\necho $$ >> '" + state + "/pids'\nif [ -e '" + state +
                                       "/once' ]; then while printf x; do :; done 2>/dev/null; fi\ntouch '" + state +
                                       "/once'\ncp \"$5\" \"${10}\"\n");
    const std::string first = wav_file("a.wav", 16000, 16000), second = wav_file("b.wav", 16000, 16000),
                      third = wav_file("c.wav", 16000, 16000);
    const std::string untouched = read_text(third);
    // The shell starts the pipeline with the default action for SIGPIPE, which this process ignores.
    StartedChild pipeline("/bin/sh", ChildOptions{.arguments = {"-c", "{ '" + std::string(PACEFORGE_PROGRAM) +
                                                                          "' 1.25 '" + script + "' '" + first + "' '" +
                                                                          second + "' '" + third +
                                                                          "'; echo \"status $?\" >&2; } | head -n 1"}});
    const ChildRun run = pipeline.finish();
    EXPECT_EQ(run.out, first + ": 1.00 s -> 0.80 s\n");
    EXPECT_EQ(run.err, "status " + std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(read_text(third), untouched);
    EXPECT_EQ(entries(), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "ffmpeg-after-the-reader", "once", "pids"}));
    EXPECT_TRUE(temp_root_is_empty());
    for (const std::string& pid : lines_of(dir_ / "pids")) EXPECT_FALSE(tessalin::testing::process_exists(std::stoi(pid)));
}

#ifdef __linux__
TEST_F(RetimeEndTest, KilledOutrightTheRunTakesItsFfmpegAlong) {
    // SIGKILL cannot be handled: the temporary files stay, but ffmpeg must not go on alone. This
    // process takes in the orphans of its children meanwhile, so that it sees how ffmpeg ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path pid_file = dir_ / "ffmpeg.pid";
    StartedChild paceforge(PACEFORGE_PROGRAM, ChildOptions{.arguments = {"1.5", slow_ffmpeg(pid_file),
                                                                         wav_file("voice.wav", 16000, 16000)}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
    pid_t ffmpeg = 0;
    std::ifstream(pid_file) >> ffmpeg;

    paceforge.signal(SIGKILL);
    EXPECT_EQ(paceforge.finish().signal, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(ffmpeg, &status, 0), ffmpeg);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ffmpeg went on after paceforge had ended";
}
#endif

TEST_F(RetimeTest, AnInterruptRightAfterTheTemporaryFolderIsMadeTakesTheFolderAlong) {
    // mkdtemp names the folder, so it can be registered only once made. A stand-in mkdtemp,
    // preloaded, makes the folder, says so and waits a while before it returns: an interrupt
    // then comes between the two steps every time.
    const fs::path made = dir_ / "folder-made";
    const std::string input = wav_file("voice.wav", 16000, 16000);
    const std::string before = read_text(input);
    std::vector<std::string> environment = preloading(SLOW_MKDTEMP_LIBRARY);
    environment.push_back("SLOW_MKDTEMP_MARK=" + made.string());
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        fs::remove(made);
        StartedChild paceforge(PACEFORGE_PROGRAM,
                               ChildOptions{.arguments = {"1.5", fake_ffmpeg(0), input}, .environment = environment});
        ASSERT_TRUE(wait_until([&] { return fs::exists(made); }));
        ASSERT_FALSE(temp_root_is_empty());  // the folder is there, its registration still to come

        paceforge.signal(signal);
        const ChildRun run = paceforge.finish();
        ASSERT_EQ(run.signal, signal) << run.err;
        EXPECT_TRUE(temp_root_is_empty());
        EXPECT_FALSE(fs::exists(dir_ / "args.txt"));  // ffmpeg never ran
        EXPECT_EQ(read_text(input), before);
    }
}

TEST_F(RetimeTest, UnderAFileSizeLimitTheWriteFailsAndNothingIsLeft) {
    if (std::string(PRLIMIT_PROGRAM).empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    // One second at 16 kHz, re-timed at speed 1 (unchanged): the WAV file handed to ffmpeg has
    // 44 + 32000 bytes, and ffmpeg's own WAV file of the same samples some more (a chunk naming
    // the program), so a limit between the two stops ffmpeg's write and not the first.
    const std::string input = wav_file("take.wav", 16000, 16000);
    const std::string before = read_text(input);
    const std::uintmax_t handed_size = 44 + 2 * 16000;
    auto reference = tessalin::platform::run_process(
        FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-i", input, "-sample_fmt", "s16",
                         "-compression_level", "8", (dir_ / "reference.wav").string()});
    ASSERT_TRUE(reference && reference->success());
    const std::uintmax_t encoded_size = fs::file_size(dir_ / "reference.wav");
    fs::remove(dir_ / "reference.wav");
    ASSERT_GT(encoded_size, handed_size + 1) << "ffmpeg's WAV file is no longer than the one it is handed";

    const struct {
        const char* name;
        std::uintmax_t limit;
        std::string message;
    } cases[] = {
        {"below the WAV file handed to ffmpeg", handed_size / 2, input + ": WAV error: File too large (os error 27)"},
        {"below the file ffmpeg writes", (handed_size + encoded_size) / 2, "ffmpeg failed on " + input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result =
            run_program("1 '" + std::string(FFMPEG_PROGRAM) + "' '" + input + "'",
                        std::string(PRLIMIT_PROGRAM) + " --fsize=" + std::to_string(c.limit) + " -- ");
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status);
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_TRUE(result.err.ends_with("Error: \"" + c.message + "\"\n")) << result.err;
        EXPECT_EQ(read_text(input), before);
        EXPECT_EQ(entries(), (std::set<std::string>{"err.txt", "out.txt", "take.wav"}));
        EXPECT_TRUE(temp_root_is_empty());
    }
}

#ifdef FSYNC_PROBE_LIBRARY
TEST_F(RetimeTest, AFlushThatFailsEndsTheRunAndLeavesTheFileWhole) {
    // A failing device, or a write the system had only accepted, shows when a file is flushed to
    // the disk: of the WAV file handed to ffmpeg, or of the new file before it takes the input's
    // place. The preloaded probe fails the flushes of the one or the other.
    const std::string input = wav_file("take.wav", 16000, 16000);
    const std::string before = read_text(input);
    const struct {
        const char* name;
        const char* failing;
        std::string message;
    } cases[] = {
        {"the WAV file handed to ffmpeg", ".sonarel-", input + ": WAV error: Input/output error (os error 5)"},
        {"the new file", ".paceforge-", "ffmpeg failed on " + input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = preloading(FSYNC_PROBE_LIBRARY);
        environment.insert(environment.end(), {"FSYNC_PROBE_FAIL=" + std::to_string(EIO),
                                               std::string("FSYNC_PROBE_FAIL_NAMED=") + c.failing});
        const ChildRun run = tessalin::testing::run_child(
            PACEFORGE_PROGRAM, ChildOptions{.arguments = {"1", FFMPEG_PROGRAM, input}, .environment = environment});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "Error: \"" + c.message + "\"\n");
        EXPECT_TRUE(read_text(input) == before) << "the file was replaced";
        EXPECT_EQ(entries(), (std::set<std::string>{"take.wav"}));
        EXPECT_TRUE(temp_root_is_empty());
    }
}
#endif

}  // namespace
}  // namespace paceforge::testing
#endif
