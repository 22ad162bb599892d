#include "app/retime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "audio/load_audio.hpp"
#include "audio/wav_writer.hpp"
#include "platform/process.hpp"
#include "support/retime_fixture.hpp"
#include "support/scoped_file_flag.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace paceforge::testing {
namespace {

// A WAV file of one second of tone at 16 kHz with the permission bits `mode`; its path.
std::string second_of_tone(const fs::path& path, fs::perms mode) {
    EXPECT_TRUE(tessalin::write_wav(path, tone(16000, 16000), 16000));
    fs::permissions(path, mode);
    return path.string();
}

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

    const std::vector<std::string> lines = lines_of(dir_ / "args.txt");
    ASSERT_EQ(lines.size(), 20u);
    const std::string wav = lines[4];
    EXPECT_EQ(fs::path(wav).filename(), "paceforge.wav");
    EXPECT_EQ(fs::path(wav).parent_path().parent_path(), fs::path(TEST_TMPDIR));
    // ffmpeg writes a new file beside each input, under a short name of its own with the
    // input's ending, which then takes the input's place; it reaches it through the folder.
    const std::string output = lines[9];
    const std::vector<std::string> resolved = lines_of(dir_ / "resolved.txt");
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(fs::path(resolved[0]).parent_path(), dir_);
    EXPECT_TRUE(is_encoding_name(fs::path(output).filename().string(), ".wav")) << output;
    EXPECT_EQ(fs::path(resolved[0]).filename(), fs::path(output).filename());
    const std::vector<std::string> first(lines.begin(), lines.begin() + 10);
    EXPECT_EQ(first, (std::vector<std::string>{"-y", "-loglevel", "error", "-i", wav, "-sample_fmt", "s16",
                                               "-compression_level", "8", output}));
    // Beside "-dash.wav" in the current folder.
    EXPECT_EQ(fs::path(resolved[1]).parent_path(), dir_);
    EXPECT_TRUE(is_encoding_name(fs::path(lines[19]).filename().string(), ".wav")) << lines[19];

    // The last WAV file ffmpeg saw holds the second file's stretched audio, which is now
    // "-dash.wav"; nothing else is left beside the inputs, and the temporary folder is gone.
    auto seen = tessalin::load_audio(dir_ / "seen.wav");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sample_rate, 16000u);
    EXPECT_EQ(seen->samples.size(), 12800u);
    EXPECT_EQ(read_text(dir_ / "-dash.wav"), read_text(dir_ / "seen.wav"));
    EXPECT_EQ(tessalin::load_audio(input)->samples.size(), 76800u);
    EXPECT_EQ(entries(),
              (std::set<std::string>{"-dash.wav", "args.txt", "fake-ffmpeg", "resolved.txt", "seen.wav", "voice.wav"}));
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
    EXPECT_EQ(entries(), (std::set<std::string>{"args.txt", "fake-ffmpeg", "resolved.txt", "seen.wav", "voice.wav"}));

    auto missing = run({"1.5", (dir_ / "no-such-ffmpeg").string(), input});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "running ffmpeg: No such file or directory (os error 2)");
    EXPECT_EQ(read_text(input), before);
    EXPECT_EQ(entries(), (std::set<std::string>{"args.txt", "fake-ffmpeg", "resolved.txt", "seen.wav", "voice.wav"}));

    auto unreadable = run({"1.5", fake_ffmpeg(0), (dir_ / "absent.wav").string()});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), (dir_ / "absent.wav").string() + ": I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(report_.str(), "");
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, RetimesWithTheRealFfmpeg) {
    // A 2-second 48 kHz stereo FLAC file, re-timed in place at speed 1.25.
    const std::string flac = encoded_file("tone.flac", 48000, 96000, {"-ac", "2"});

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
TEST_F(RetimeTest, EachFileKeepsTheFormatOfTheFileItsLinksLeadTo) {
    // ffmpeg picks the container and codec by the name it writes: the name the links lead to,
    // not the one handed over.
    encoded_file("ada-take3.flac", 16000, 32000);
    fs::create_symlink("ada-take3.flac", dir_ / "ada.wav");
    wav_file("brook-take1.wav", 16000, 16000);
    fs::create_symlink("brook-take1.wav", dir_ / "brook");  // a name without an ending
    const std::string ada = (dir_ / "ada.wav").string(), brook = (dir_ / "brook").string();

    ASSERT_TRUE(run({"2", FFMPEG_PROGRAM, ada, brook}));
    EXPECT_EQ(report_.str(), ada + ": 2.00 s -> 1.02 s\n" + brook + ": 1.00 s -> 0.52 s\n");
    const struct {
        const char* name;
        const char* codec;
        std::uint64_t samples;
    } written[] = {{"ada-take3.flac", "flac", 16320}, {"brook-take1.wav", "pcm_s16le", 8320}};
    for (const auto& w : written) {
        SCOPED_TRACE(w.name);
        auto length = tessalin::measure_audio(dir_ / w.name);
        ASSERT_TRUE(length) << length.error().message();
        EXPECT_EQ(length->codec, w.codec);
        EXPECT_EQ(length->samples, w.samples);
    }
    EXPECT_TRUE(fs::is_symlink(ada) && fs::is_symlink(brook));
    EXPECT_EQ(entries(), (std::set<std::string>{"ada-take3.flac", "ada.wav", "brook", "brook-take1.wav"}));
}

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
        const std::vector<std::string> lines = lines_of(dir_ / "args.txt");
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(fs::path(lines_of(dir_ / "resolved.txt").at(0)).parent_path(), written.parent_path());
        EXPECT_EQ(std::distance(fs::directory_iterator(written.parent_path()), fs::directory_iterator()),
                  written.parent_path() == dir_ ? 5 : 1);
    }
}

TEST_F(RetimeTest, AFileItsUserMayNotWriteIsRefusedBeforeAnyWork) {
    // Replacing a file needs only its folder to be writable; a file that could not be written
    // in place stays as it is, as the server's WAV writer keeps it, even for the superuser.
    const struct {
        const char* name;
        bool needs_root;  // to give the file to another user
        unsigned mode;
    } cases[] = {
        {"an own read-only file", false, 0444},
        {"another user's file that grants writing to no one else", true, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::string file = second_of_tone(dir_ / "take.wav", fs::perms(c.mode));
        if (c.needs_root) {
            ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        }
        const std::string before = read_text(file);
        struct stat was {};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);

        auto result = run({"1.5", fake_ffmpeg(0), file});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), file + ": I/O error: Permission denied (os error 13)");
        EXPECT_FALSE(fs::exists(dir_ / "args.txt"));  // ffmpeg never ran
        struct stat is {};
        ASSERT_EQ(::stat(file.c_str(), &is), 0);
        EXPECT_EQ(read_text(file), before);
        EXPECT_EQ(is.st_ino, was.st_ino);
        EXPECT_EQ(is.st_uid, was.st_uid);
        EXPECT_EQ(is.st_mode, was.st_mode);
        EXPECT_EQ(entries(), (std::set<std::string>{"fake-ffmpeg", "take.wav"}));
    }
    EXPECT_EQ(report_.str(), "");
    EXPECT_TRUE(temp_root_is_empty());
}

TEST_F(RetimeTest, AsAnOrdinaryUserAnothersFileIsRefusedAndAFolderThatCannotBeWrittenIsNamed) {
    // The program as an ordinary user: the superuser runs it as "nobody" (setpriv); anyone
    // else as themselves, when only the folder case can be set up.
    const bool root = ::geteuid() == 0;
    constexpr uid_t nobody = 65534;
    const std::string as_user =
        root ? "TMPDIR='" + (dir_ / "tmp").string() + "' setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    auto own = [&](const fs::path& path) {
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
    };
    fs::create_directories(dir_ / "tmp");
    own(dir_ / "tmp");
    // The user's own folder, holding a file of root's that only root may write.
    fs::create_directories(dir_ / "mine");
    own(dir_ / "mine");
    const std::string roots = second_of_tone(dir_ / "mine" / "root.wav", fs::perms(0644));
    // A folder the user may not write, holding the user's own writable file.
    fs::create_directories(dir_ / "locked");
    const std::string locked = second_of_tone(dir_ / "locked" / "own.wav", fs::perms(0644));
    own(locked);
    own(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms(0555));
    // A folder like /tmp (root's, sticky, anyone may write it), where another user has put a link
    // to a file of the user's own.
    fs::create_directories(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms(01777));
    const std::string planted = (dir_ / "shared" / "take.wav").string();
    fs::create_directories(dir_ / "home");
    own(dir_ / "home");
    fs::create_symlink(dir_ / "home" / "own.wav", planted);
    if (root) {
        own(second_of_tone(dir_ / "home" / "own.wav", fs::perms(0644)));
        ASSERT_EQ(::lchown(planted.c_str(), 4242, 4242), 0);
    }

    const struct {
        const char* name;
        bool needs_root;
        std::string file;
        std::string message;
    } cases[] = {
        {"root's file in the user's folder", true, roots, roots + ": I/O error: Permission denied (os error 13)"},
        {"the user's file in a folder the user may not write", false, locked,
         locked + ": I/O error: cannot create a new file in " + (dir_ / "locked").string() +
             ": Permission denied (os error 13)"},
        {"another user's link in a shared folder to the user's file", true, planted,
         planted + ": I/O error: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        const std::string before = read_text(c.file);
        const ProgramRun result = run_program("1.5 '" + std::string(FFMPEG_PROGRAM) + "' '" + c.file + "'", as_user);
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.err, "Error: \"" + c.message + "\"\n");
        EXPECT_EQ(read_text(c.file), before);
        EXPECT_EQ(entries(fs::path(c.file).parent_path()), std::set<std::string>{fs::path(c.file).filename().string()});
        EXPECT_TRUE(fs::is_empty(root ? dir_ / "tmp" : fs::path(TEST_TMPDIR)));
    }
    fs::permissions(dir_ / "locked", fs::perms(0755));
}

TEST_F(RetimeTest, AUmaskThatTakesTheOwnersReadBitStillLetsFfmpegReadTheToolsOwnFile) {
    // As an ordinary user (the superuser reads anything): "nobody" under setpriv when root.
    const bool root = ::geteuid() == 0;
    constexpr uid_t nobody = 65534;
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "mine");
    const std::string file = second_of_tone(dir_ / "mine" / "own.wav", fs::perms(0644));
    if (root) {
        for (const fs::path& path : {dir_ / "tmp", dir_ / "mine", fs::path(file)}) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
    }
    const std::string as_user = "umask 0466; TMPDIR='" + (dir_ / "tmp").string() + "' " +
                                (root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
    const ProgramRun result = run_program("1.25 '" + std::string(FFMPEG_PROGRAM) + "' '" + file + "'", as_user);
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.err;
    EXPECT_EQ(result.out, file + ": 1.00 s -> 0.80 s\n");
    EXPECT_EQ(entries(dir_ / "mine"), std::set<std::string>{"own.wav"});
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

#ifdef __linux__
TEST_F(RetimeTest, InAnAppendOnlyFolderTheFileIsRefusedAndNothingIsLeftBeside) {
    // A new file made there could neither take the file's place nor be removed again.
    const fs::path folder = dir_ / "journal";
    fs::create_directories(folder);
    const std::string file = second_of_tone(folder / "take.wav", fs::perms(0644));
    const std::string before = read_text(file);
    const tessalin::testing::ScopedFileFlag flag(folder, tessalin::testing::ScopedFileFlag::append_only);
    if (!flag.error().empty()) GTEST_SKIP() << "cannot make a folder append-only here: " << flag.error();

    auto result = run({"1.5", FFMPEG_PROGRAM, file});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), file + ": I/O error: cannot create a new file in " + folder.string() +
                                  ": Operation not permitted (os error 1)");
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(entries(folder), std::set<std::string>{"take.wav"});
    EXPECT_TRUE(temp_root_is_empty());
}
#endif

TEST_F(RetimeTest, AnEncodeThatFfmpegRefusesLeavesTheFileWhole) {
    // ffmpeg opens its output before it finds that the AAC encoder takes no 16-bit samples.
    const std::string m4a = encoded_file("voice.m4a", 16000, 16000);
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
    const std::string flac = encoded_file("talk.flac", 16000, 20 * 16000);

    const ProgramRun result = run_program("1.5 '" + std::string(FFMPEG_PROGRAM) + "' '" + flac + "'", "printf q | ");
    ASSERT_EQ(WEXITSTATUS(result.status), 0) << result.err;
    EXPECT_EQ(result.out, flac + ": 20.00 s -> 13.34 s\n");
    auto encoded = tessalin::load_audio(flac);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_NEAR(static_cast<double>(encoded->samples.size()) / 16000.0, 13.34, 0.005);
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
}  // namespace paceforge::testing
