#pragma once

// What the tests of the re-timing command share: a folder of the test's own, a temporary root
// that each case empties first, stand-ins for ffmpeg, and runs of the command in this process
// and of the real program.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/retime.hpp"
#include "audio/wav_writer.hpp"
#include "platform/process.hpp"

namespace paceforge::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<float> tone(std::uint32_t rate, std::size_t count) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
    return s;
}

// The lines of a text file.
inline std::vector<std::string> lines_of(const fs::path& path) {
    std::istringstream text(read_text(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// A run of the program as a user starts it: its wait status and what it printed.
struct ProgramRun {
    int status;
    std::string out, err;
};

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

    // A stand-in for ffmpeg that records its arguments one per line (in args.txt) and the file
    // its output argument names, spelled out (in resolved.txt), keeps a copy of the WAV file it is
    // given, "encodes" it by copying it to its output, and ends with `status`.
    std::string fake_ffmpeg(int status) const {
        return ffmpeg_script("fake-ffmpeg", "printf '%s\\n' \"$@\" >> '" + (dir_ / "args.txt").string() + "'\n" +
                                                "readlink -f \"${10}\" >> '" + (dir_ / "resolved.txt").string() + "'\n" +
                                                "cp \"$5\" '" + (dir_ / "seen.wav").string() + "'\n" +
                                                "cp \"$5\" \"${10}\"\n" + "exit " + std::to_string(status) + "\n");
    }

    // An executable shell script in the test's folder with `body`; its path.
    std::string ffmpeg_script(const std::string& name, const std::string& body) const {
        const fs::path script = dir_ / name;
        std::ofstream(script) << "#!/bin/sh\n" << body;
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        return script.string();
    }

    std::string wav_file(const std::string& name, std::uint32_t rate, std::size_t count) const {
        const fs::path path = dir_ / name;
        EXPECT_TRUE(tessalin::write_wav(path, tone(rate, count), rate));
        return path.string();
    }

    // `name` in the test's folder, encoded by the real ffmpeg from `count` samples of tone at
    // `rate` (with `extra` arguments before the output); its path.
    std::string encoded_file(const std::string& name, std::uint32_t rate, std::size_t count,
                             const std::vector<std::string>& extra = {}) const {
        const std::string source = wav_file(name + ".source.wav", rate, count);
        const std::string path = (dir_ / name).string();
        std::vector<std::string> arguments = {"-nostdin", "-y", "-loglevel", "error", "-i", source};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(path);
        auto made = tessalin::platform::run_process(FFMPEG_PROGRAM, arguments);
        EXPECT_TRUE(made && made->success()) << "encoding " << name;
        fs::remove(source);
        return path;
    }

    std::expected<void, std::string> run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "paceforge");
        return paceforge::main(arguments, report_);
    }

    static bool temp_root_is_empty() { return fs::is_empty(TEST_TMPDIR); }

    // The environment entries that preload `library` into the program. Under AddressSanitizer
    // the preloaded library comes before its runtime, which is fine here.
    static std::vector<std::string> preloading(const std::string& library) {
        const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" + library, std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                                             (sanitizer_options != nullptr ? std::string(":") + sanitizer_options : "")};
    }

    // The program run by the shell with `arguments`, its output and error caught in files of
    // the test's folder; `before` goes in front of the command (a pipe into it, a wrapper).
    ProgramRun run_program(const std::string& arguments, const std::string& before = "") const {
        const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
        const std::string command = before + "'" + PACEFORGE_PROGRAM + "' " + arguments + " > '" + out.string() +
                                    "' 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        return {status, read_text(out), read_text(err)};
    }

    // The names in `folder` (the test's folder by default).
    std::set<std::string> entries(const fs::path& folder = {}) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.empty() ? dir_ : folder))
            names.insert(entry.path().filename().string());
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

}  // namespace paceforge::testing
