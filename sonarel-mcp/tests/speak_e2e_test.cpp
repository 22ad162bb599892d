// speak and list_voices end to end: the built server as a child process over stdio, with its
// engine library, on a tiny model folder of random weights (float32, zero start noise, a
// forced number of patches per generation), writing real WAV files.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/scan_reader.hpp"
#include "crafted_clips.hpp"
#include "support/child_process.hpp"
#include "support/file_access_gate.hpp"
#ifdef FSYNC_PROBE_LIBRARY
#include "support/fsync_probe_log.hpp"
#endif
#include "support/scoped_file_flag.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_folder.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#endif
#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#endif

namespace sonarel::mcp {
namespace {

namespace fs = std::filesystem;
using tessalin::testing::ChildOptions;
using tessalin::testing::ChildRun;
using tessalin::testing::run_child;

const fs::path fixtures = SPEAK_FIXTURES;
const fs::path server_binary = SONAREL_MCP_BINARY;
const fs::path engine_library = SONAREL_ENGINE_LIBRARY;

// Patches per generation (VOXCPM_FORCE_LEN), frames per patch and samples per frame of the
// tiny model: every sentence generated alone or as a batch row gives this many samples.
constexpr std::size_t forced_patches = 3;
constexpr std::size_t samples_per_generation = forced_patches * 2 * 1920;

struct ToolAnswer {
    bool is_error = false;
    std::string text;
};

class SpeakEndToEnd : public ::testing::Test {
protected:
    // The server in a folder of its own (with its engine library unless told otherwise), so
    // that presets can lie beside it.
    fs::path install(bool with_engine = true) {
        const fs::path bin = root.folder("bin");
        fs::copy_file(server_binary, bin / "sonarel-mcp", fs::copy_options::overwrite_existing);
        if (with_engine) fs::copy_file(engine_library, bin / engine_library.filename(), fs::copy_options::overwrite_existing);
        return bin / "sonarel-mcp";
    }

    // The tiny model, its fixed output length, and a voice library in the test's folder;
    // `extra` entries come last.
    std::vector<std::string> server_environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> environment = {
            "SONAREL_MODEL_DIR=" + (fixtures / "model").string(), "SONAREL_DTYPE=float32", "VOXCPM_Z_ZERO=1",
            "VOXCPM_FORCE_LEN=" + std::to_string(forced_patches), "APPDATA=" + root.folder("appdata").string(),
            "LOCALAPPDATA"};
        environment.insert(environment.end(), extra.begin(), extra.end());
        return environment;
    }

    // The lines of a conversation: the opening, then the tool calls with ids from 1.
    static std::string conversation(const std::vector<nlohmann::json>& calls) {
        std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
        for (std::size_t i = 0; i < calls.size(); ++i) {
            nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"}, {"params", calls[i]}};
            input += request.dump() + "\n";
        }
        return input;
    }

    // Runs one conversation of tool calls; answers in call order, stderr in `err`. With a
    // `launcher` (a program and its arguments), that runs the server.
    std::vector<ToolAnswer> call(const fs::path& program, const std::vector<nlohmann::json>& calls,
                                 std::vector<std::string> environment = {}, std::vector<std::string> launcher = {}) {
        fs::path started = program;
        std::vector<std::string> arguments;
        if (!launcher.empty()) {
            started = launcher.front();
            arguments.assign(launcher.begin() + 1, launcher.end());
            arguments.push_back(program.string());
        }
        const ChildRun run = run_child(started, ChildOptions{.arguments = arguments, .input = conversation(calls),
                                                             .environment = server_environment(environment)});
        err = run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::vector<ToolAnswer> answers = answers_in(run.out);
        EXPECT_EQ(answers.size(), calls.size()) << run.out << run.err;
        return answers;
    }

    // The tool answers among the server's output lines, each of which must be JSON.
    static std::vector<ToolAnswer> answers_in(const std::string& out) {
        std::vector<ToolAnswer> answers;
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t end = out.find('\n', start);
            const auto line = nlohmann::json::parse(out.substr(start, end - start));
            start = end + 1;
            if (line.at("id") == 0) continue;
            const auto& result = line.at("result");
            answers.push_back({result.value("isError", false), result.at("content").at(0).at("text").get<std::string>()});
        }
        return answers;
    }

    static nlohmann::json speak(nlohmann::json arguments) { return {{"name", "speak"}, {"arguments", std::move(arguments)}}; }

    fs::path out(const std::string& name) const { return root.path() / name; }

    static std::string wrote(std::size_t samples, const fs::path& path) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(static_cast<float>(samples) / 48000.0f));
        return std::string("Wrote ") + seconds + "s of speech to " + path.string();
    }

    // The sample count of a 16-bit mono WAV file at 48 kHz, or -1 when it is not one.
    static long wav_samples(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
        if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF") return -1;
        auto u32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
            return v;
        };
        if (u32(24) != 48000 || static_cast<unsigned char>(bytes[22]) != 1) return -1;
        return static_cast<long>(u32(40) / 2);
    }

    void expect_written(const ToolAnswer& answer, const fs::path& path, std::size_t samples) {
        EXPECT_FALSE(answer.is_error) << answer.text;
        EXPECT_EQ(answer.text, wrote(samples, path));
        EXPECT_EQ(wav_samples(path), static_cast<long>(samples)) << path;
    }

    testing::TempFolder root;
    std::string err;
};

TEST_F(SpeakEndToEnd, EveryKindOfVoiceSpeaksAndTheModelLoadsOnce) {
    const fs::path program = install();
    const fs::path voice = root.folder("appdata/com.brackwen.sonarel/voices/ada");
    std::ofstream(voice / "voice.json") << R"({"name": "Ada", "kind": "clone", "transcript": "Hello there."})";
    fs::copy_file(fixtures / "clips/clip.wav", voice / "reference.wav");
    const fs::path presets = root.folder("bin/presets");
    std::ofstream(presets / "presets.json")
        << R"([{"id": "p1", "name": "Brook", "file": "brook.mp3", "gender": "female", "accent": "Irish"}])";
    fs::copy_file(fixtures / "clips/clip.mp3", presets / "brook.mp3");

    const auto answers = call(program, {
        speak({{"text", "Hello there."}, {"output_path", out("auto.wav").string()}}),
        speak({{"text", "Hello there."}, {"voice_description", "Calm. Warm, slow!"}, {"output_path", out("designed.wav").string()}}),
        speak({{"text", "Hello there."}, {"reference_audio", (fixtures / "clips/clip.wav").string()}, {"output_path", out("clone-wav.wav").string()}}),
        speak({{"text", "Hello there."}, {"reference_audio", (fixtures / "clips/clip.mp3").string()}, {"style", "whisper"}, {"output_path", out("clone-mp3.wav").string()}}),
        speak({{"text", "Hello there."}, {"voice", "ADA"}, {"output_path", out("saved.wav").string()}}),
        speak({{"text", "Hello there."}, {"voice", "brook"}, {"output_path", out("preset.wav").string()}}),
        {{"name", "list_voices"}, {"arguments", nlohmann::json::object()}},
    });
    ASSERT_EQ(answers.size(), 7u);
    for (const auto& [index, name] : std::vector<std::pair<int, const char*>>{
             {0, "auto.wav"}, {1, "designed.wav"}, {2, "clone-wav.wav"}, {3, "clone-mp3.wav"}, {4, "saved.wav"}, {5, "preset.wav"}}) {
        SCOPED_TRACE(name);
        expect_written(answers[index], out(name), samples_per_generation);
    }
    EXPECT_EQ(answers[6].text,
              "Available voices ('preset' = built-in starter voice):\n- Ada (clone) \n- Brook (preset) Irish · female\n");
    // One load for the whole conversation.
    EXPECT_EQ(err, "[sonarel-mcp] loading checkpoint " + (fixtures / "model").string() +
                       "\n[sonarel-mcp] ready (cpu (f32))\n");
}

// The instruction-set cap of the tests and benchmarks reaches the engine: in the default type
// (bfloat16) the server speaks as a processor without AVX-512 does, a cap above this processor
// changes nothing, and a value the cap does not know fails the load with its own message while the
// server goes on.
TEST_F(SpeakEndToEnd, TheInstructionSetCapReachesTheEngine) {
    const fs::path program = install();
    for (const char* cap : {"avx2", "avx512_bf16"}) {
        SCOPED_TRACE(cap);
        const auto answers = call(program, {speak({{"text", "Hello there."}, {"output_path", out("capped.wav").string()}})},
                                  {"SONAREL_DTYPE", std::string("SONAREL_MAX_CPU_ISA=") + cap});
        ASSERT_EQ(answers.size(), 1u);
        expect_written(answers[0], out("capped.wav"), samples_per_generation);
        EXPECT_TRUE(err.ends_with("[sonarel-mcp] ready (cpu (bf16))\n")) << err;
    }
    const auto refused = call(program, {speak({{"text", "Hi"}}), {{"name", "list_voices"}, {"arguments", nlohmann::json::object()}}},
                              {"SONAREL_MAX_CPU_ISA=avx9"});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(refused[0].is_error);
    EXPECT_EQ(refused[0].text,
              "Invalid config: SONAREL_MAX_CPU_ISA must be portable, avx2, avx512 or avx512_bf16, got \"avx9\"");
    EXPECT_FALSE(refused[1].is_error) << refused[1].text;
}

// A host's settings may leave the compute type empty, which means the default; a value the
// engine does not take fails the load with the setting's own message, not the model folder's.
TEST_F(SpeakEndToEnd, TheComputeTypeSettingIsEmptyOrNamedInItsRefusal) {
    const fs::path program = install();
    const auto spoken = call(program, {speak({{"text", "Hello there."}, {"output_path", out("default.wav").string()}})},
                             {"SONAREL_DTYPE="});
    ASSERT_EQ(spoken.size(), 1u);
    expect_written(spoken[0], out("default.wav"), samples_per_generation);
    EXPECT_TRUE(err.ends_with("[sonarel-mcp] ready (cpu (bf16))\n")) << err;

    const auto refused = call(program, {speak({{"text", "Hi"}})}, {"SONAREL_DTYPE=FLOAT32"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].is_error);
    EXPECT_EQ(refused[0].text, "Invalid config: SONAREL_DTYPE must be float32, bfloat16 or float16, got \"FLOAT32\"");
}

TEST_F(SpeakEndToEnd, SentencesAreBatchedAndLongTextsChunked) {
    const fs::path program = install();
    const std::string sentence = std::string(480, 'a') + ".";  // 481 bytes
    const std::string long_text = sentence + " " + sentence + " " + sentence;  // 1,445 bytes: chunks of 2 and 1 sentences
    const auto answers = call(program, {
        speak({{"text", "One sentence. And another one."}, {"output_path", out("two.wav").string()}}),
        speak({{"text", long_text}, {"output_path", out("long.wav").string()}}),
        speak({{"text", long_text}, {"voice_description", "deep"}, {"output_path", out("long-designed.wav").string()}}),
    });
    ASSERT_EQ(answers.size(), 3u);
    // The first sentence alone, then the second as a batch row cloned from it.
    expect_written(answers[0], out("two.wav"), 2 * samples_per_generation);
    // Chunk 0 is two sentences (one alone, one batch row), chunk 1 one sentence.
    expect_written(answers[1], out("long.wav"), 3 * samples_per_generation);
    expect_written(answers[2], out("long-designed.wav"), 3 * samples_per_generation);
}

TEST_F(SpeakEndToEnd, FailuresAreToolErrorsAndTheServerGoesOn) {
    const fs::path program = install();
    const auto answers = call(program, {
        speak(nlohmann::json::object()),
        speak({{"text", "   "}}),
        speak({{"text", "Hi"}, {"voice", "nobody"}}),
        speak({{"text", "Hi"}, {"reference_audio", (root.path() / "missing.wav").string()}}),
        speak({{"text", "Hi"}, {"reference_audio", (fixtures / "clips/broken.wav").string()}, {"output_path", out("broken.wav").string()}}),
        speak({{"text", "Hi"}, {"reference_audio", (fixtures / "clips/long.wav").string()}, {"output_path", out("long.wav").string()}}),
        speak({{"text", "Hi"}, {"output_path", (root.path() / "no-such-folder/x.wav").string()}}),
        speak({{"text", "Hi"}, {"output_path", out("after.wav").string()}}),
    });
    ASSERT_EQ(answers.size(), 8u);
    for (const auto& answer : std::vector<ToolAnswer>(answers.begin(), answers.end() - 1)) EXPECT_TRUE(answer.is_error) << answer.text;
    EXPECT_EQ(answers[0].text, "missing required argument: text");
    EXPECT_EQ(answers[1].text, "text is empty");
    EXPECT_EQ(answers[2].text, "no saved voice named 'nobody'. Available: none (the library is empty)");
    EXPECT_EQ(answers[3].text, "reference clip not found: " + (root.path() / "missing.wav").string());
    EXPECT_TRUE(answers[4].text.starts_with("Audio decode error: ")) << answers[4].text;
    EXPECT_EQ(answers[5].text, "the voice prompt audio is 61.0 s long; at most 60 s are accepted");
    EXPECT_TRUE(answers[6].text.starts_with("I/O error: ")) << answers[6].text;
    EXPECT_FALSE(fs::exists(out("broken.wav")));
    EXPECT_FALSE(fs::exists(out("long.wav")));
    expect_written(answers[7], out("after.wav"), samples_per_generation);
}

TEST_F(SpeakEndToEnd, AClipOutsideTheClipLimitsIsRefusedAndAJoinedOneSpeaks) {
    const fs::path program = install();
    const fs::path crafted = root.folder("crafted");
    auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(crafted / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
        return (crafted / name).string();
    };
    const std::string rate = write("rate.wav", tessalin::crafted::wav(2147483647, 1, 1000));
    const std::string channels = write("channels.wav", tessalin::crafted::wav(16000, 9, 1000));
    // 40,000 tags, each of which FFmpeg would store after a search through those before it: hidden
    // from it, they cost nothing. Behind more chunks than the scan for them visits, FFmpeg reads
    // them, and takes too long.
    const std::vector<std::uint8_t> tags = tessalin::crafted::info_list(40000);
    const std::string tagged = write("tagged.wav", tessalin::crafted::wav(16000, 1, 16000, tags));
    std::vector<std::uint8_t> hidden_too_deep = tessalin::crafted::junk_chunks(tessalin::kMostScanVisits);
    hidden_too_deep.insert(hidden_too_deep.end(), tags.begin(), tags.end());
    const std::string slow = write("slow.wav", tessalin::crafted::wav(16000, 1, 16000, hidden_too_deep));
    const auto answers = call(program, {
        speak({{"text", "Hi"}, {"reference_audio", rate}, {"output_path", out("rate.wav").string()}}),
        speak({{"text", "Hi"}, {"reference_audio", channels}, {"output_path", out("channels.wav").string()}}),
        speak({{"text", "Hi"}, {"reference_audio", slow}, {"output_path", out("slow.wav").string()}}),
        speak({{"text", "Hi"}, {"reference_audio", tagged}, {"output_path", out("tagged.wav").string()}}),
        // 25 s, each part judged and resampled at its own rate (at the first one's it would be 125 s).
        speak({{"text", "Hi"}, {"reference_audio", (fixtures / "clips/joined.mp3").string()}, {"output_path", out("joined.wav").string()}}),
    });
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].text, "the voice prompt audio's sample rate is 2147483647 Hz; 1000 to 384000 Hz are accepted");
    EXPECT_EQ(answers[1].text, "the voice prompt audio has 9 channels; at most 8 are accepted");
    EXPECT_EQ(answers[2].text, "the voice prompt audio takes too long to read; re-encode it, for instance as WAV or FLAC");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(answers[i].is_error) << answers[i].text;
    for (const char* refused : {"rate.wav", "channels.wav", "slow.wav"}) EXPECT_FALSE(fs::exists(out(refused)));
    expect_written(answers[3], out("tagged.wav"), samples_per_generation);
    expect_written(answers[4], out("joined.wav"), samples_per_generation);
}

#ifndef _WIN32
TEST_F(SpeakEndToEnd, AClipThatIsAPipeIsRefusedAndTheServerGoesOn) {
    // Opening a pipe that nobody writes to for reading waits for a writer: a saved voice or a
    // reference_audio naming one must fail the request, not hold the server.
    const fs::path program = install();
    const fs::path voice = root.folder("appdata/com.brackwen.sonarel/voices/piper");
    std::ofstream(voice / "voice.json") << R"({"name": "Piper", "kind": "clone"})";
    ASSERT_EQ(::mkfifo((voice / "reference.wav").c_str(), 0600), 0);
    const fs::path pipe = root.path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    std::string input;
    auto send = [&](int id, const char* method, const nlohmann::json& params) {
        input += nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    };
    send(1, "tools/call", speak({{"text", "Hi"}, {"voice", "Piper"}, {"output_path", out("saved.wav").string()}}));
    send(2, "tools/call", speak({{"text", "Hi"}, {"reference_audio", pipe.string()}, {"output_path", out("given.wav").string()}}));
    send(3, "ping", nlohmann::json::object());
    const ChildRun run = run_child(program, ChildOptions{.input = input, .environment = server_environment()});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::vector<nlohmann::json> answers;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
        answers.push_back(nlohmann::json::parse(run.out.substr(start, end - start)));
    }
    ASSERT_EQ(answers.size(), 3u) << run.out;
    auto tool_text = [](const nlohmann::json& answer) { return answer.at("result").at("content").at(0).at("text"); };
    EXPECT_EQ(answers[0].at("result").at("isError"), true);
    EXPECT_EQ(tool_text(answers[0]), "I/O error: not a regular file");
    EXPECT_EQ(answers[1].at("result").at("isError"), true);
    EXPECT_EQ(tool_text(answers[1]), "reference clip not found: " + pipe.string());
    EXPECT_EQ(answers[2], nlohmann::json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    EXPECT_FALSE(fs::exists(out("saved.wav")));
    EXPECT_FALSE(fs::exists(out("given.wav")));
}
#endif

#ifndef _WIN32
TEST_F(SpeakEndToEnd, TheOutputIsWrittenOnlyWhereThatIsSafe) {
    // The test runs as the superuser here: a writer that moved a new file into place would
    // turn the null device into a plain file and pass over a read-only file.
    const fs::path program = install();
    ASSERT_TRUE(fs::is_character_file("/dev/null"));
    const fs::path pipe = out("pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path read_only = out("final.wav");
    std::ofstream(read_only) << "keep me";
    fs::permissions(read_only, fs::perms(0444));

    const auto answers = call(program, {
        speak({{"text", "Hi"}, {"output_path", "/dev/null"}}),
        // The server's own standard output, the protocol channel: a pipe.
        speak({{"text", "Hi"}, {"output_path", "/dev/stdout"}}),
        speak({{"text", "Hi"}, {"output_path", pipe.string()}}),
        speak({{"text", "Hi"}, {"output_path", read_only.string()}}),
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_FALSE(answers[0].is_error) << answers[0].text;
    EXPECT_EQ(answers[0].text, wrote(samples_per_generation, "/dev/null"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(answers[1].is_error);
    EXPECT_EQ(answers[1].text,
              "I/O error: cannot write a WAV file to the server's standard output, which carries the MCP protocol");
    EXPECT_TRUE(answers[2].is_error);
    EXPECT_EQ(answers[2].text, "I/O error: cannot write a WAV file to a pipe or socket");
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(answers[3].is_error);
    EXPECT_EQ(answers[3].text, "I/O error: Permission denied (os error 13)");
    std::ifstream kept(read_only);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}
#endif

#ifdef __linux__
TEST_F(SpeakEndToEnd, NoOutputPathLandsInTheServersOwnStandardStreams) {
    // A host or script that logs the conversation to a file, and feeds the requests from one:
    // however the path names either file, the speech would replace it, losing the lines in it
    // (and sending later answers to a file no name leads to). Refused before the model loads.
    const fs::path program = install();
    const fs::path log = out("conversation.log"), requests = out("requests.jsonl");
    const fs::path link_to_log = out("log-link.wav");
    fs::create_symlink(log, link_to_log);
    const std::string streams_refused = "I/O error: cannot write a WAV file to the server's standard ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/stdout", "output"}, {"/proc/self/fd/1", "output"}, {link_to_log.string(), "output"},
        {"/dev/stdin", "input"},   {requests.string(), "input"},  {out("speech.wav").string(), ""},
    };
    std::vector<nlohmann::json> calls;
    for (const auto& [path, stream] : cases) calls.push_back(speak({{"text", "Hi"}, {"output_path", path}}));
    const std::string input = conversation(calls);
    std::ofstream(requests) << input;

    const ChildRun run = run_child("/bin/sh", ChildOptions{.arguments = {"-c", "exec \"$0\" > \"$1\"", program.string(),
                                                                         log.string()},
                                                           .stdin_path = requests,
                                                           .environment = server_environment()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::ifstream logged(log, std::ios::binary);
    const std::vector<ToolAnswer> answers = answers_in(std::string(std::istreambuf_iterator<char>(logged), {}));
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        if (cases[i].second.empty()) {
            EXPECT_EQ(answers[i].text, wrote(samples_per_generation, cases[i].first));
        } else {
            EXPECT_TRUE(answers[i].is_error);
            EXPECT_EQ(answers[i].text, streams_refused + cases[i].second + ", which carries the MCP protocol");
        }
    }
    std::ifstream fed(requests, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fed), {}), input);
    EXPECT_TRUE(fs::is_symlink(link_to_log));
}
#endif

#ifdef __linux__
TEST_F(SpeakEndToEnd, AFileTheUserMayWriteWhereNoNewFileCanTakeItsPlaceIsWrittenInPlace) {
    // As an ordinary user: the superuser runs the server as "nobody" (setpriv), anyone else as
    // themselves, when only the first case can be set up. A new file cannot be made beside the
    // user's file in a folder the user may not write, nor moved over the file of the owner of a
    // sticky folder; the file itself may be written, so it is, where it is, and reaches the disk
    // before the answer.
    const bool privileged = ::geteuid() == 0;
    if (privileged && std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534;
    std::vector<std::string> as_user;
    if (privileged) as_user = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const fs::path program = install();
    const fs::path logs = root.folder("logs");
    if (privileged) {
        ASSERT_EQ(::chown(logs.c_str(), nobody, nobody), 0);
    }

    const struct {
        const char* name;
        bool needs_privilege;
        unsigned folder_mode;
        unsigned file_mode;
        bool users_file;  // else the superuser's, who owns the folder
    } cases[] = {
        {"the user's file in a folder the user may not write", false, privileged ? 0755u : 0555u, 0644, true},
        {"the folder owner's file that anyone may write, in a sticky folder", true, 01777, 0666, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_privilege && !privileged) continue;
        const fs::path folder = root.folder(std::string("case-") + std::to_string(&c - cases));
        const fs::path target = folder / "take.wav";
        std::ofstream(target) << "the old take";
        ASSERT_EQ(::chmod(target.c_str(), c.file_mode), 0);
        if (privileged && c.users_file) {
            ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        std::vector<std::string> environment;
#ifdef FSYNC_PROBE_LIBRARY
        const fs::path log = logs / (folder.filename().string() + ".log");
        environment = {std::string("LD_PRELOAD=") + FSYNC_PROBE_LIBRARY, "FSYNC_PROBE_LOG=" + log.string()};
#endif
        const auto answers =
            call(program, {speak({{"text", "Hi"}, {"output_path", target.string()}})}, environment, as_user);
        ASSERT_EQ(answers.size(), 1u);
        expect_written(answers[0], target, samples_per_generation);
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
#ifdef FSYNC_PROBE_LIBRARY
        using tessalin::testing::ProbedCall;
        const std::vector<ProbedCall> calls = tessalin::testing::read_probe_log(log);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const ProbedCall& call) {
            return call.kind == ProbedCall::Kind::Flush && call.path == target &&
                   call.bytes == 44 + 2 * samples_per_generation;
        })) << "the file was not flushed whole to the disk";

        // A flush of the file that fails is a failed write, never a success.
        const auto failed = call(program, {speak({{"text", "Hi"}, {"output_path", target.string()}})},
                                 {std::string("LD_PRELOAD=") + FSYNC_PROBE_LIBRARY,
                                  "FSYNC_PROBE_FAIL=" + std::to_string(EIO), "FSYNC_PROBE_FAIL_NAMED=take.wav"},
                                 as_user);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0].is_error);
        EXPECT_EQ(failed[0].text, "WAV error: Input/output error (os error 5)");
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
#endif
        ::chmod(folder.c_str(), 0755);  // for the clean-up
    }
}
#endif

#ifdef SIGNAL_AT_WRITE_LIBRARY
TEST_F(SpeakEndToEnd, AnInterruptDuringAnInPlaceWriteWaitsUntilTheFileIsWhole) {
    // The user's file in a folder the user may not write is written where it is (as an ordinary
    // user: the superuser runs the server as "nobody"). The preloaded library signals the server
    // at its third write into the file, with the header and a block of samples written: the
    // signal ends the server only once the file is whole, never half old and half new.
    const bool privileged = ::geteuid() == 0;
    if (privileged && std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534;
    const fs::path program = install();
    const fs::path folder = root.folder("takes");
    const fs::path target = folder / "take.wav";
    std::ofstream(target) << "the old take";
    if (privileged) {
        ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    fs::path started = program;
    std::vector<std::string> arguments;
    if (privileged) {
        started = SETPRIV_PROGRAM;
        arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
    }
    // SIGUSR1 and a real-time signal stand for every other signal that ends the server.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGRTMIN + 2}) {
        SCOPED_TRACE(::strsignal(signal));
        std::ofstream(target) << "the old take";
        const ChildRun run = run_child(
            started, ChildOptions{.arguments = arguments,
                                  .input = conversation({speak({{"text", "Hi"}, {"output_path", target.string()}})}),
                                  .environment = server_environment(
                                      {std::string("LD_PRELOAD=") + SIGNAL_AT_WRITE_LIBRARY,
                                       "SIGNAL_AT_WRITE_NAMED=take.wav", "SIGNAL_AT_WRITE_COUNT=3",
                                       "SIGNAL_AT_WRITE_SIGNAL=" + std::to_string(signal)})});
        EXPECT_EQ(run.signal, signal) << run.err;
        EXPECT_EQ(fs::file_size(target), 44 + 2 * samples_per_generation);
        EXPECT_EQ(wav_samples(target), static_cast<long>(samples_per_generation));
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
    }
    ::chmod(folder.c_str(), 0755);  // for the clean-up
}
#endif

TEST_F(SpeakEndToEnd, AFileItsUserMayWriteButNotReadIsWrittenAsAPlainOpenWritesIt) {
    // As an ordinary user (the superuser runs the server as "nobody"), under a umask that leaves
    // a new file write-only: the user's write-only file is replaced and stays write-only, and a
    // new name is written, with the bits that umask gives.
    const bool privileged = ::geteuid() == 0;
    if (privileged && std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534;
    std::vector<std::string> launcher = {"/bin/sh", "-c", "umask 0466 && exec \"$@\"", "sh"};
    if (privileged) launcher.insert(launcher.end(), {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"});
    const fs::path program = install();
    const fs::path folder = root.folder("private");
    const fs::path write_only = folder / "take.wav", created = folder / "new.wav";
    std::ofstream(write_only) << "the old take";
    ASSERT_EQ(::chmod(write_only.c_str(), 0200), 0);
    if (privileged) {
        for (const fs::path& path : {folder, write_only}) ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }

    const auto answers = call(program,
                              {speak({{"text", "Hi"}, {"output_path", write_only.string()}}),
                               speak({{"text", "Hi"}, {"output_path", created.string()}})},
                              {}, launcher);
    ASSERT_EQ(answers.size(), 2u);
    for (const fs::path& path : {write_only, created}) {
        SCOPED_TRACE(path.filename().string());
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0200u);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // for reading it back
    }
    expect_written(answers[0], write_only, samples_per_generation);
    expect_written(answers[1], created, samples_per_generation);
    std::vector<fs::path> names(fs::directory_iterator(folder), {});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{created, write_only}));
}

#ifdef __linux__
TEST_F(SpeakEndToEnd, InASharedFolderOnlyTheUsersAndTheFolderOwnersLinksAndFilesAreWritten) {
    // As an ordinary user ("nobody"), in a folder like /tmp: sticky, anyone may write it. Another
    // user's link there must not choose which of the user's files is written, nor where a new one
    // is made, and another user's file there must not receive the speech, whatever the machine's
    // fs.protected_symlinks and fs.protected_regular say; the folder owner's and the user's own
    // links are followed.
    if (::geteuid() != 0) GTEST_SKIP() << "links and files of other users are made by the superuser";
    if (std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534, another = 1;  // another: neither the user nor the folder's owner
    const std::vector<std::string> as_user = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const fs::path program = install();
    const fs::path home = root.folder("home");
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
    const fs::path notes = home / "notes.txt";
    std::ofstream(notes) << "my notes";
    ASSERT_EQ(::chown(notes.c_str(), nobody, nobody), 0);
    const fs::path shared = root.folder("shared");  // the superuser's, as /tmp is
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    auto link = [&](const fs::path& to, const char* name, uid_t owner) {
        const fs::path path = shared / name;
        fs::create_symlink(to, path);
        EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
        return path.string();
    };
    const fs::path theirs = shared / "theirs.wav";
    std::ofstream(theirs) << "their take";
    ASSERT_EQ(::chown(theirs.c_str(), another, another), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);

    const auto answers = call(program,
                              {
                                  speak({{"text", "Hi"}, {"output_path", link(notes, "speech.wav", another)}}),
                                  speak({{"text", "Hi"}, {"output_path", link(home / "planted.wav", "later.wav", another)}}),
                                  speak({{"text", "Hi"}, {"output_path", theirs.string()}}),
                                  speak({{"text", "Hi"}, {"output_path", link(home / "owners.wav", "owners.wav", 0)}}),
                                  speak({{"text", "Hi"}, {"output_path", link(home / "mine.wav", "mine.wav", nobody)}}),
                              },
                              {}, as_user);
    ASSERT_EQ(answers.size(), 5u);
    for (int refused : {0, 1, 2}) {
        EXPECT_TRUE(answers[refused].is_error);
        EXPECT_EQ(answers[refused].text, "I/O error: Permission denied (os error 13)");
    }
    auto text_of = [](const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    EXPECT_EQ(text_of(notes), "my notes");
    EXPECT_EQ(text_of(theirs), "their take");
    expect_written(answers[3], shared / "owners.wav", samples_per_generation);
    expect_written(answers[4], shared / "mine.wav", samples_per_generation);
    std::vector<fs::path> made(fs::directory_iterator(home), {});
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<fs::path>{home / "mine.wav", home / "notes.txt", home / "owners.wav"}));
    std::vector<fs::path> left(fs::directory_iterator(shared), {});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{shared / "later.wav", shared / "mine.wav", shared / "owners.wav",
                                           shared / "speech.wav", shared / "theirs.wav"}));
    for (const char* name : {"speech.wav", "later.wav", "owners.wav", "mine.wav"})
        EXPECT_TRUE(fs::is_symlink(shared / name)) << name;
}

TEST_F(SpeakEndToEnd, ANameTheUserCannotExamineEndsTheWriteAndTheLinkStaysALink) {
    // The server holds a folder open that its user ("nobody") cannot reach by name, since a
    // folder on the way is closed to it. Through /proc/self/fd the system still opens the link
    // there, but where that link leads cannot be judged along the folder's own path: the write
    // is refused with the system's reason, and neither the link nor the file it leads to changes.
    if (::geteuid() != 0) GTEST_SKIP() << "a folder closed to another user is made by the superuser";
    if (std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534;
    const std::vector<std::string> as_user = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const fs::path program = install();
    const fs::path home = root.folder("home");
    const fs::path take = home / "take.wav";
    std::ofstream(take) << "the old take";
    const fs::path inner = root.folder("locked/inner");
    for (const fs::path& path : {home, take, inner}) ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((root.path() / "locked").c_str(), 0700), 0);
    fs::create_symlink(take, inner / "x.wav");
    ASSERT_EQ(::lchown((inner / "x.wav").c_str(), nobody, nobody), 0);
    // Open across the server's start, which takes it over.
    const int held = ::open(inner.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const std::string through_handle = "/proc/self/fd/" + std::to_string(held) + "/x.wav";

    const auto answers = call(program, {speak({{"text", "Hi"}, {"output_path", through_handle}})}, {}, as_user);
    ::close(held);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].is_error);
    EXPECT_EQ(answers[0].text, "I/O error: Permission denied (os error 13)");
    EXPECT_TRUE(fs::is_symlink(inner / "x.wav"));
    EXPECT_EQ(std::distance(fs::directory_iterator(inner), {}), 1);
    std::ifstream kept(take);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the old take");
}

TEST_F(SpeakEndToEnd, AnOrdinaryUsersRefusalGivesTheSystemsReason) {
    // A file on a read-only mount, and an immutable file, that the file's bits would let the
    // user write: the answer says what the system says, not only that permission was denied.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting and making a file immutable take the superuser";
    if (std::string(SETPRIV_PROGRAM).empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    constexpr uid_t nobody = 65534;
    const std::vector<std::string> as_user = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups"};
    const fs::path program = install();
    auto users_take = [&](const fs::path& folder) {
        EXPECT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        const fs::path take = folder / "take.wav";
        std::ofstream(take) << "the old take";
        EXPECT_EQ(::chown(take.c_str(), nobody, nobody), 0);
        return take;
    };
    tessalin::testing::ScopedMount disk = tessalin::testing::ScopedMount::tmpfs(root.folder("disk"));
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    const fs::path on_read_only_mount = users_take(root.path() / "disk");
    ASSERT_TRUE(disk.make_read_only()) << disk.error();
    const fs::path immutable = users_take(root.folder("kept"));
    const tessalin::testing::ScopedFileFlag flag(immutable, tessalin::testing::ScopedFileFlag::immutable);
    if (!flag.error().empty()) GTEST_SKIP() << "cannot make a file immutable here: " << flag.error();

    const auto answers = call(program,
                              {speak({{"text", "Hi"}, {"output_path", on_read_only_mount.string()}}),
                               speak({{"text", "Hi"}, {"output_path", immutable.string()}})},
                              {}, as_user);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].text, "I/O error: Read-only file system (os error 30)");
    EXPECT_EQ(answers[1].text, "I/O error: Operation not permitted (os error 1)");
    for (const fs::path& take : {on_read_only_mount, immutable}) {
        std::ifstream kept(take);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the old take") << take;
        EXPECT_EQ(std::distance(fs::directory_iterator(take.parent_path()), {}), 1) << take;
    }
}

TEST_F(SpeakEndToEnd, AFileMountedOnItsNameIsWrittenInPlace) {
    // A single file handed into a container is mounted on its name: no file can be moved over
    // a mount point (EBUSY), so the file itself is written, and what was mounted there gets it.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting takes the superuser";
    const fs::path program = install();
    const fs::path source = root.write("outside/take.wav", "the old take");
    const fs::path target = root.write("inside/take.wav", "");
    const tessalin::testing::ScopedMount mounted = tessalin::testing::ScopedMount::bind(source, target);
    if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a file on another: " << mounted.error();
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    const auto answers = call(program, {speak({{"text", "Hi"}, {"output_path", target.string()}})});
    ASSERT_EQ(answers.size(), 1u);
    expect_written(answers[0], target, samples_per_generation);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(wav_samples(source), static_cast<long>(samples_per_generation));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(target.parent_path()), {}), std::vector<fs::path>{target});
}

TEST_F(SpeakEndToEnd, InAnAppendOnlyFolderTheTargetItselfIsWrittenAndNothingIsLeftBeside) {
    // An append-only folder takes new names but lets none be renamed or removed: a file made
    // beside the target would stay there for good. An existing file is written in place, a new
    // name is created and written directly.
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder append-only takes the superuser";
    const fs::path program = install();
    const fs::path folder = root.folder("journal");
    const fs::path existing = folder / "take.wav";
    std::ofstream(existing) << "the old take";
    const tessalin::testing::ScopedFileFlag flag(folder, tessalin::testing::ScopedFileFlag::append_only);
    if (!flag.error().empty()) GTEST_SKIP() << "cannot make a folder append-only here: " << flag.error();
    struct stat before {};
    ASSERT_EQ(::stat(existing.c_str(), &before), 0);

    const auto answers = call(program, {speak({{"text", "Hi"}, {"output_path", existing.string()}}),
                                        speak({{"text", "Hi"}, {"output_path", (folder / "new.wav").string()}})});
    ASSERT_EQ(answers.size(), 2u);
    expect_written(answers[0], existing, samples_per_generation);
    expect_written(answers[1], folder / "new.wav", samples_per_generation);
    struct stat after {};
    ASSERT_EQ(::stat(existing.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::vector<fs::path> names(fs::directory_iterator(folder), {});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{folder / "new.wav", existing}));
}

// Names created in a folder, as the system reports them.
class CreationWatch {
public:
    explicit CreationWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
    }
    ~CreationWatch() { ::close(fd_); }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;

    // The next name created that starts with `prefix`; none within `timeout`.
    std::optional<std::string> next(std::string_view prefix, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watch{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) return std::string(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

TEST_F(SpeakEndToEnd, AnInterruptDuringTheWriteLeavesNoTemporaryFileAndTheOldFileWhole) {
    // SIGTERM from a host that quits, SIGINT from Ctrl-C, SIGHUP from a closed terminal or
    // dropped session, SIGQUIT from Ctrl-\, while the WAV file is written beside
    // its place: two sentences of 500 patches make 80 s of audio, 7.7 MB, whose write takes
    // over ten milliseconds. The server is stopped as soon as the temporary file appears and
    // signalled only if less than half of it is written by then, so that the write cannot end
    // before the signal is handled; a write caught later is tried again.
    const fs::path program = install();
    const fs::path folder = root.folder("takes");
    const fs::path target = folder / "y.wav";
    const std::string input = conversation({speak({{"text", "One. Two."}, {"output_path", target.string()}})});
    constexpr std::uintmax_t full_size = 44 + 2 * (2 * 500 * 2 * 1920);
    auto old_file_is_whole = [&] {
        std::ifstream file(target, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {}) == "the old take";
    };
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        bool caught = false;
        for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
            std::ofstream(target) << "the old take";
            CreationWatch watch(folder);
            tessalin::testing::StartedChild server(
                program, ChildOptions{.input = input, .environment = server_environment({"VOXCPM_FORCE_LEN=500"})});
            const std::optional<std::string> temporary = watch.next(".sonarel-", std::chrono::seconds(60));
            ASSERT_TRUE(temporary) << "no temporary file appeared";
            server.signal(SIGSTOP);
            int stopped = 0;
            ASSERT_EQ(::waitpid(server.pid(), &stopped, WUNTRACED), server.pid());
            ASSERT_TRUE(WIFSTOPPED(stopped));
            std::error_code missing;
            const std::uintmax_t written = fs::file_size(folder / *temporary, missing);
            caught = !missing && written < full_size / 2 && old_file_is_whole();
            server.signal(signal);
            server.signal(SIGCONT);
            const ChildRun run = server.finish();
            if (!caught) continue;
            EXPECT_EQ(run.signal, signal) << run.err;
            EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
            EXPECT_TRUE(old_file_is_whole());
        }
        EXPECT_TRUE(caught) << "the write was never caught under way";
    }
}

TEST_F(SpeakEndToEnd, UnderAFileSizeLimitSpeakFailsKeepsTheOldFileAndTheServerGoesOn) {
    // A limit below the size of the WAV file (`ulimit -f`, a service's limit) fails the write
    // as a full disk does, instead of SIGXFSZ killing the server mid-write without an answer.
    if (std::string(PRLIMIT_PROGRAM).empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    const fs::path program = install();
    const fs::path folder = root.folder("limited");
    const fs::path target = folder / "y.wav";
    std::ofstream(target) << "the old take";
    constexpr std::size_t wav_size = 44 + 2 * samples_per_generation;
    const auto answers = call(program,
                              {
                                  speak({{"text", "Hi"}, {"output_path", target.string()}}),
                                  speak({{"text", "Hi"}, {"output_path", "/dev/null"}}),
                              },
                              {}, {PRLIMIT_PROGRAM, "--fsize=" + std::to_string(wav_size / 2), "--"});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].is_error);
    EXPECT_EQ(answers[0].text, "WAV error: File too large (os error 27)");
    EXPECT_FALSE(answers[1].is_error) << answers[1].text;
    EXPECT_EQ(answers[1].text, wrote(samples_per_generation, "/dev/null"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the old take");
}

#ifdef FSYNC_PROBE_LIBRARY
TEST_F(SpeakEndToEnd, TheWavFileIsOnTheDiskBeforeItTakesTheOldFilesPlace) {
    // Renamed over the old file before it reached the disk, the new file could be empty or
    // partial after a power cut soon after the call, on a file system that allocates late, and
    // the old file gone as well. The preloaded probe logs the server's flushes and renames in
    // order, and fails its flushes on request.
    const fs::path program = install();
    const fs::path folder = root.folder("takes");
    const fs::path target = folder / "y.wav";
    const fs::path log = root.path() / "probe.log";
    const std::string preload = std::string("LD_PRELOAD=") + FSYNC_PROBE_LIBRARY;
    std::ofstream(target) << "the old take";

    const auto written = call(program, {speak({{"text", "Hi"}, {"output_path", target.string()}})},
                              {preload, "FSYNC_PROBE_LOG=" + log.string()});
    ASSERT_EQ(written.size(), 1u);
    expect_written(written[0], target, samples_per_generation);
    using tessalin::testing::ProbedCall;
    const std::vector<ProbedCall> calls = tessalin::testing::read_probe_log(log);
    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const ProbedCall& call) {
        return call.kind == ProbedCall::Kind::Rename && call.to == target;
    });
    ASSERT_NE(rename, calls.end()) << "the WAV file was not moved into place by a rename";
    const fs::path moved = rename->path.filename();
    EXPECT_TRUE(moved.string().starts_with(".sonarel-")) << moved;
    const bool flushed_before = std::any_of(calls.begin(), rename, [&](const ProbedCall& call) {
        return call.kind == ProbedCall::Kind::Flush && call.path.filename() == moved &&
               call.bytes == 44 + 2 * samples_per_generation;
    });
    EXPECT_TRUE(flushed_before) << "the file renamed over the old one was not flushed whole to the disk before";

    // A flush that fails (a failing device, a write the system had only accepted) fails the
    // write: the old file stays, nothing else is left, and the server goes on.
    std::ofstream(target) << "the old take";
    const auto failed = call(program,
                             {
                                 speak({{"text", "Hi"}, {"output_path", target.string()}}),
                                 speak({{"text", "Hi"}, {"output_path", "/dev/null"}}),
                             },
                             {preload, "FSYNC_PROBE_FAIL=" + std::to_string(EIO)});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_TRUE(failed[0].is_error);
    EXPECT_EQ(failed[0].text, "WAV error: Input/output error (os error 5)");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{target});
    std::ifstream kept(target);
    const std::string kept_text(std::istreambuf_iterator<char>(kept), {});
    EXPECT_TRUE(kept_text == "the old take") << "the old file was replaced: now " << kept_text.size() << " bytes";
    EXPECT_FALSE(failed[1].is_error) << failed[1].text;
}
#endif

TEST_F(SpeakEndToEnd, AWeightsFileThatShrinksDuringTheLoadFailsThatSpeakAndTheServerGoesOn) {
    // model.safetensors is cut to half right after the server opened and mapped it, when it
    // reads the file's first bytes (the header), before any tensor: the pages of the map past
    // the new end would kill the server with SIGBUS if anything read through the map. The
    // file's opens and reads are held (fanotify) until the cut is made, so the timing is exact.
    const fs::path program = install();
    const fs::path model = root.folder("model");
    for (const auto& entry : fs::directory_iterator(fixtures / "model"))
        fs::copy_file(entry.path(), model / entry.path().filename());
    const fs::path weights = model / "model.safetensors";
    std::vector<char> whole;
    {
        std::ifstream in(weights, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(whole.size(), 64u << 10);
    const int file = ::open(weights.c_str(), O_RDWR | O_CLOEXEC);  // opened before the gate: not held
    ASSERT_GE(file, 0);
    int opens = 0;
    bool cut = false, restored = false;
    auto gate = testing::FileAccessGate::watch(weights, [&](testing::FileAccessGate::Access access) {
        if (access == testing::FileAccessGate::Access::Open) {
            // The second load (the next speak) finds the file whole again.
            if (++opens == 2 && cut)
                restored = ::pwrite(file, whole.data(), whole.size(), 0) == static_cast<ssize_t>(whole.size());
            return;
        }
        if (opens == 1 && !cut) cut = ::ftruncate(file, static_cast<off_t>(whole.size() / 2)) == 0;
    });
    if (!gate) {
        ::close(file);
        GTEST_SKIP() << gate.error();
    }

    std::string input;
    auto send = [&](int id, const char* method, const nlohmann::json& params) {
        input += nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    };
    send(0, "initialize", nlohmann::json::object());
    send(1, "tools/call", speak({{"text", "Hi"}, {"output_path", out("cut.wav").string()}}));
    send(2, "ping", nlohmann::json::object());
    send(3, "tools/call", speak({{"text", "Hi"}, {"output_path", out("whole.wav").string()}}));
    const ChildRun run = run_child(
        program, ChildOptions{.input = input, .environment = server_environment({"SONAREL_MODEL_DIR=" + model.string()})});
    gate->reset();
    ::close(file);

    EXPECT_TRUE(cut);
    EXPECT_TRUE(restored);
    ASSERT_EQ(run.exit_code, 0) << "the server died (by a signal when there is no exit code): " << run.err;
    std::vector<nlohmann::json> answers;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
        answers.push_back(nlohmann::json::parse(run.out.substr(start, end - start)));
    ASSERT_EQ(answers.size(), 4u) << run.out << run.err;
    // The failed load's answer is its top line (the server shows no more of an error's chain).
    EXPECT_EQ(answers[1].at("result").at("isError"), true);
    EXPECT_EQ(answers[1].at("result").at("content").at(0).at("text"),
              "loading VoxCPM2 checkpoint from " + model.string());
    EXPECT_FALSE(fs::exists(out("cut.wav")));
    EXPECT_EQ(answers[2], nlohmann::json::parse(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
    // Nothing of the failed load stayed in the model slot: the next speak loads again, and speaks.
    EXPECT_EQ(answers[3].at("result").value("isError", false), false) << answers[3];
    EXPECT_EQ(answers[3].at("result").at("content").at(0).at("text"), wrote(samples_per_generation, out("whole.wav")));
    const std::string loading = "[sonarel-mcp] loading checkpoint " + model.string() + "\n";
    EXPECT_EQ(run.err, loading + loading + "[sonarel-mcp] ready (cpu (f32))\n");
}
#endif

TEST_F(SpeakEndToEnd, WithoutAModelOrAnEngineSpeakFailsAndListVoicesStillWorks) {
    const auto not_installed = call(install(), {speak({{"text", "Hi"}})},
                                    {"SONAREL_MODEL_DIR=" + root.folder("empty").string()});
    ASSERT_EQ(not_installed.size(), 1u);
    EXPECT_EQ(not_installed[0].text,
              "the Sonarel voice model is not installed. Open the Sonarel app once and let it download the model, then "
              "retry.");

    fs::remove(root.path() / "bin" / engine_library.filename());
    const auto answers = call(install(/*with_engine=*/false), {
        speak({{"text", "Hi"}}),
        {{"name", "list_voices"}, {"arguments", nlohmann::json::object()}},
        speak({{"text", "Hi"}}),
    });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].is_error);
    EXPECT_TRUE(answers[0].text.starts_with("the speech engine could not be started: ")) << answers[0].text;
    EXPECT_FALSE(answers[1].is_error);
    EXPECT_EQ(answers[2].text, answers[0].text);  // tried again, failed again
    const std::string loading = "[sonarel-mcp] loading checkpoint " + (fixtures / "model").string() + "\n";
    EXPECT_EQ(err, loading + loading);
}

}  // namespace
}  // namespace sonarel::mcp
