// The speak and list_voices handler over a fake speech model: argument checks, voice choice,
// the lazy load, the synthesis call, the WAV file and every message text.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav_writer.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/speak_tool_handler.hpp"
#include "mcp/speech_model_load.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempFolder;

// ---- the fake model -------------------------------------------------------------------------

std::string describe(const tessalin::AudioSource& clip) {
    // Only the File alternative yields its path string; any other alternative yields a fixed
    // placeholder, so expected strings can embed a clip path as written.
    if (const auto* file = std::get_if<tessalin::AudioSource::File>(&clip.value)) return file->path.string();
    return "<not a file>";
}

// Quoting a present style keeps an empty style, shown as two quotes, apart from an absent one,
// shown as none; the saved-voice and argument cases rely on that difference.
std::string describe(const std::optional<std::string>& style) {
    return style ? "\"" + *style + "\"" : "none";
}

// The voice choice as one comparable line.
std::string describe(const VoicePrompt& voice) {
    // std::visit needs an overload for every alternative of the variant, so a new VoicePrompt kind
    // fails to compile here until this describer handles it.
    struct Visitor {
        std::string operator()(const VoicePrompt::Automatic&) const { return "Automatic"; }
        std::string operator()(const VoicePrompt::Designed& v) const { return "Designed(\"" + v.description + "\")"; }
        std::string operator()(const VoicePrompt::Cloned& v) const {
            return "Cloned(style " + describe(v.style) + ", clip " + describe(v.clip) + ")";
        }
        std::string operator()(const VoicePrompt::ClonedWithTranscript& v) const {
            return "ClonedWithTranscript(\"" + v.transcript + "\", style " + describe(v.style) + ", clip " +
                   describe(v.clip) + ")";
        }
    };
    return std::visit(Visitor{}, voice.value);
}

// One record per call to either synthesis entry point. The voice is kept as its describe() line so
// tests compare voices by plain string equality, and long_text tells which entry point was used.
struct SynthesisCall {
    std::string text;
    std::string voice;  // described
    GenOptions options;
    bool long_text = false;
};

// What the fake does when asked to synthesize.
struct Behaviour {
    // The default 8000 samples at the default 16000 rate give the 0.5s the reports show, and a
    // file size of 44 + 2 × 8000 = 16044 bytes in the size checks.
    std::vector<float> samples = std::vector<float>(8000, 0.25f);
    std::optional<std::string> error;
    // record checks throws before error, so a set throw wins over a set error string.
    enum class Throw { Nothing, BadAlloc, RuntimeError, NotAnException } throws = Throw::Nothing;
    std::uint32_t rate = 16000;
    // Takes effect only on the error path: record copies it into lost_ just before returning the
    // error.
    bool loses_device = false;  // the error comes with the model's device failed
};

// Shared by every fake that the fixture's loader builds, so loads and calls keep counting across a
// dropped and reloaded model.
struct ModelLog {
    int loads = 0;
    std::vector<SynthesisCall> calls;
};

// Holds references to the log and the behaviour rather than copies, so a test that changes
// behaviour after the load is seen by the very next call; both must outlive the model.
class FakeSpeechModel final : public SpeechModel {
public:
    FakeSpeechModel(ModelLog& log, const Behaviour& behaviour) : log_(log), behaviour_(behaviour) {}

    std::expected<std::vector<float>, std::string> synthesize(std::string_view text, const VoicePrompt& voice,
                                                              const GenOptions& options) override {
        return record(text, voice, options, false);
    }
    std::expected<std::vector<float>, std::string> synthesize_long(std::string_view text, const VoicePrompt& voice,
                                                                   const GenOptions& options) override {
        return record(text, voice, options, true);
    }
    // Read from the behaviour on each call, so the duration test can change the rate per case
    // without a new load.
    std::uint32_t output_sample_rate() const override { return behaviour_.rate; }
    std::string device_name() const override { return "fake (f32)"; }
    // Becomes true only after an error returned with loses_device set; the device test shows the
    // handler dropping the model at that point.
    bool lost() const override { return lost_; }

private:
    std::expected<std::vector<float>, std::string> record(std::string_view text, const VoicePrompt& voice,
                                                          const GenOptions& options, bool long_text) {
        // The call is logged before the outcome is chosen, so throwing and failing calls are
        // counted too: the exception test expects four calls for three throws and one success.
        log_.calls.push_back({std::string(text), describe(voice), options, long_text});
        switch (behaviour_.throws) {
            case Behaviour::Throw::BadAlloc: throw std::bad_alloc();
            case Behaviour::Throw::RuntimeError: throw std::runtime_error("the tensor library gave up");
            case Behaviour::Throw::NotAnException: throw 42;
            case Behaviour::Throw::Nothing: break;
        }
        if (behaviour_.error) {
            // Set only on the error path and never cleared afterwards within this fake.
            lost_ = behaviour_.loses_device;
            return std::unexpected(*behaviour_.error);
        }
        // Returns a copy of the current samples; an empty vector is what the no-samples test uses.
        return behaviour_.samples;
    }

    ModelLog& log_;
    const Behaviour& behaviour_;
    bool lost_ = false;
};

// Keeps the process's current directory for the life of the guard and restores it after.
class CurrentDirectory {
public:
    // The member initializer saves the old directory before the body changes it, so the destructor
    // can restore it; copying is deleted so the restore runs exactly once.
    explicit CurrentDirectory(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentDirectory() { fs::current_path(saved_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path saved_;
};

// A handler whose voices live in a temporary folder (library under appdata/, presets under
// bin/presets/), whose current directory is cwd/ there, and whose model is the fake.
class SpeakHandler : public ::testing::Test {
protected:
    // Creates cwd/ first because current_directory points there and default output files land
    // there. The loader counts every attempt, failed ones too, and fails while load_failures is
    // above zero, decrementing it, so exactly that many loads fail before one succeeds. The source
    // lambdas read the members at call time, so later changes to current_directory or
    // protocol_streams take effect.
    SpeakHandler() {
        root.folder("cwd");
        handler = std::make_unique<SpeakToolHandler>(
            [this]() -> ModelLoad<std::unique_ptr<SpeechModel>> {
                ++log.loads;
                if (load_failures > 0) {
                    --load_failures;
                    return std::unexpected(std::string(model_not_installed_text));
                }
                return std::make_unique<FakeSpeechModel>(log, behaviour);
            },
            SpeakToolSources{
                .voices = [this] { return VoiceSources{.app_data = appdata(), .executable = executable()}; },
                .current_directory = [this] { return current_directory; },
                .protocol_streams = [this] { return protocol_streams; },
            });
    }

    fs::path appdata() const { return root.path() / "appdata"; }
    // This path is never created; only its parent folder is used, to find bin/presets.
    fs::path executable() const { return root.path() / "bin" / "sonarel-mcp"; }
    fs::path cwd() const { return root.path() / "cwd"; }
    // Derived through voice_library_folder, so these tests follow wherever that function places
    // the library under the app data folder.
    fs::path library() const { return voice_library_folder(appdata()); }

    // One saved voice in its own folder.
    void save_voice(const std::string& folder, const std::string& voice_json) {
        // Each voice gets its own folder holding a voice.json; the folder name is not the voice's
        // name.
        root.write(library() / folder / "voice.json", voice_json);
    }
    // presets.json with these elements, each clip file created.
    void write_presets(const json& elements) {
        // Every listed clip is created with placeholder content so the preset's clip exists; each
        // element must carry a string "file", or get<std::string> throws.
        for (const json& element : elements) root.write(presets() / element["file"].get<std::string>(), "RIFF");
        root.write(presets() / "presets.json", elements.dump());
    }
    fs::path presets() const { return executable().parent_path() / "presets"; }
    fs::path preset_clip(const std::string& file) const { return presets() / file; }

    // Every call goes through the tool name "speak"; other names are tested directly on the
    // handler.
    ToolOutput speak(const json& arguments) { return handler->call("speak", arguments); }
    // speak with the output in the temporary folder, so a success writes nothing elsewhere.
    ToolOutput speak_to_file(json arguments) {
        // Overwrites any output_path already in the arguments, so every call made through this
        // helper writes the same out.wav inside the temporary folder.
        arguments["output_path"] = (root.path() / "out.wav").string();
        return speak(arguments);
    }
    // A readable placeholder instead of an out-of-range access when nothing was synthesized, so a
    // wrong expectation shows a clear mismatch.
    std::string last_voice() const { return log.calls.empty() ? "<not synthesized>" : log.calls.back().voice; }

    TempFolder root;
    ModelLog log;
    Behaviour behaviour;
    int load_failures = 0;
    // Valid only because root is declared above, and members are initialized in declaration order.
    std::optional<fs::path> current_directory = root.path() / "cwd";
    std::vector<tessalin::ProtectedFile> protocol_streams;
    // Declared last, so it is destroyed first, before the log and behaviour that its loader lambda
    // and any loaded fake refer to.
    std::unique_ptr<SpeakToolHandler> handler;
};

void expect_failure(const ToolOutput& output, const std::string& text) {
    // Streams the text on failure so a wrongly succeeding call shows what it reported.
    EXPECT_TRUE(output.is_error) << output.text;
    EXPECT_EQ(output.text, text);
}

// ---- text ---------------------------------------------------------------------------------

TEST_F(SpeakHandler, AMissingOrBlankTextFailsBeforeAnythingElse) {
    // Non-object arguments, a non-string or null text and a differently cased key all count as
    // missing; present text made only of white space counts as empty.
    const struct {
        json arguments;
        const char* message;
    } cases[] = {
        {nullptr, "missing required argument: text"},
        {json::array({"hi"}), "missing required argument: text"},
        {json::object(), "missing required argument: text"},
        {{{"text", 5}}, "missing required argument: text"},
        {{{"text", nullptr}}, "missing required argument: text"},
        {{{"Text", "hi"}}, "missing required argument: text"},
        {{{"text", ""}}, "text is empty"},
        {{{"text", "   "}}, "text is empty"},
        {{{"text", "\t\r\n\xC2\xA0\xE3\x80\x80\xE2\x80\xA9\xC2\x85"}}, "text is empty"},
        // Asked for a voice that does not exist: the text check still comes first.
        {{{"text", " "}, {"voice", "nobody"}}, "text is empty"},
    };
    for (const auto& c : cases) expect_failure(speak(c.arguments), c.message);
    // Together these show the text check runs before any model load or synthesis.
    EXPECT_EQ(log.loads, 0);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(handler->has_model());
}

TEST_F(SpeakHandler, TheTextIsSynthesizedExactlyAsReceivedWithTheFixedSettings) {
    // U+200B is not white space, so this text is not blank.
    for (const std::string text : {"  hello there \n", "\xE2\x80\x8B"}) {
        // Text with surrounding spaces and a newline goes through untrimmed.
        ASSERT_FALSE(speak_to_file({{"text", text}}).is_error);
        EXPECT_EQ(log.calls.back().text, text);
    }
    // The settings come from the last call, but the handler passes the same fixed values whatever
    // the text.
    const GenOptions& options = log.calls.back().options;
    EXPECT_EQ(options.progress, nullptr);
    EXPECT_EQ(options.solver_steps, 7u);
    EXPECT_EQ(options.max_steps, 500u);
    EXPECT_EQ(options.batch_limit, 8u);
    EXPECT_EQ(options.cancel, nullptr);
    EXPECT_EQ(options.guidance_scale, 2.0f);
}

// The limit counts bytes: 1200 stays on the normal path and 1201 goes to synthesize_long.
TEST_F(SpeakHandler, TextsOverTwelveHundredBytesGoToTheLongTextSynthesis) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string euros_400;
    // 400 characters of three bytes each make exactly 1200 bytes, so this stays on the normal path
    // even though it is only 400 characters.
    for (int i = 0; i < 400; ++i) euros_400 += euro;
    const struct {
        std::string text;
        bool long_text;
    } cases[] = {
        {std::string(1200, 'a'), false},
        {std::string(1201, 'a'), true},
        {euros_400, false},
        {euros_400 + "a", true},
        {" " + std::string(1199, 'a'), false},
        {" " + std::string(1199, 'a') + " ", true},  // the spaces count
        {std::string(5000, 'a'), true},
    };
    // Each case also checks the text arrives unchanged on whichever path it takes.
    for (const auto& c : cases) {
        ASSERT_FALSE(speak_to_file({{"text", c.text}}).is_error);
        EXPECT_EQ(log.calls.back().long_text, c.long_text) << c.text.size() << " bytes";
        EXPECT_EQ(log.calls.back().text, c.text);
    }
}

// ---- voice choice -------------------------------------------------------------------------

TEST_F(SpeakHandler, AVoiceNameMatchesWithAsciiCaseFoldedOnlyAndTheFirstInListOrderWins) {
    // The library voice's stored name is non-ASCII, which lets the case-folding cases test folding
    // beyond ASCII.
    save_voice("emile", R"({"name":"émile","kind":"design","description":"soft"})");
    write_presets(json::array({
        {{"name", "Nova"}, {"file", "nova.wav"}, {"accent", "British"}, {"gender", "female"}},
        {{"name", "nova"}, {"file", "other-nova.wav"}, {"transcript", "Hello there"}},
        {{"name", "Kai"}, {"file", "kai.wav"}, {"transcript", "Hi"}},
    }));
    // Library voices come before presets, in stored form, with both preset names kept even though
    // they match each other when case is folded.
    const std::string all = "émile, Nova, nova, Kai";
    const struct {
        std::string requested;
        std::optional<std::string> voice;  // the choice, or none when the name matches nothing
    } cases[] = {
        {"NOVA", "Cloned(style none, clip " + preset_clip("nova.wav").string() + ")"},
        {"nova", "Cloned(style none, clip " + preset_clip("nova.wav").string() + ")"},
        {"kAI", "ClonedWithTranscript(\"Hi\", style none, clip " + preset_clip("kai.wav").string() + ")"},
        {"ÉMILE", std::nullopt},  // É is not folded
        {"éMILE", "Designed(\"soft\")"},
        {"Nov", std::nullopt},
        {"Nova ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        log.calls.clear();
        // A style argument is passed each time, yet matched voices show style none: with a voice
        // name given, this argument does not reach the choice.
        ToolOutput output = speak_to_file({{"text", "hi"}, {"voice", c.requested}, {"style", "ignored"}});
        if (c.voice) {
            EXPECT_FALSE(output.is_error) << output.text;
            EXPECT_EQ(last_voice(), *c.voice);
        } else {
            // Every failed lookup lists all names and synthesizes nothing.
            expect_failure(output, "no saved voice named '" + c.requested + "'. Available: " + all);
            EXPECT_TRUE(log.calls.empty());
        }
    }
}

// A voice.json without a name matches the empty requested name.
TEST_F(SpeakHandler, AnEmptyNameMatchesAVoiceWithoutAName) {
    save_voice("unnamed", R"({"kind":"design","description":"plain"})");
    ASSERT_FALSE(speak_to_file({{"text", "hi"}, {"voice", ""}}).is_error);
    EXPECT_EQ(last_voice(), "Designed(\"plain\")");
}

// voice_description is also given, but a named voice that is not found fails rather than falling
// back to the description.
TEST_F(SpeakHandler, AnEmptyLibrarySaysSoAndLoadsNoModel) {
    expect_failure(speak({{"text", "hi"}, {"voice", "Nova"}, {"voice_description", "calm"}}),
                   "no saved voice named 'Nova'. Available: none (the library is empty)");
    EXPECT_EQ(log.loads, 0);
    // No default output file appears, since the failure comes before synthesis.
    EXPECT_FALSE(fs::exists(cwd() / "sonarel.wav"));
}

// The '@' in an expected result stands for the voice's reference clip path, filled in per case.
TEST_F(SpeakHandler, TheStoredKindDecidesTheVoiceOfASavedVoice) {
    const struct {
        std::string voice_json;
        bool with_clip;
        std::string result;  // the choice, or the failure message
    } cases[] = {
        {R"({"name":"v","kind":"clone","transcript":"Hello","style":"calm"})", true,
         "ClonedWithTranscript(\"Hello\", style \"calm\", clip @)"},
        {R"({"name":"v","kind":"clone","transcript":""})", true, "Cloned(style none, clip @)"},
        {R"({"name":"v","kind":"clone","transcript":5,"style":""})", true, "Cloned(style \"\", clip @)"},
        {R"({"name":"v","kind":"clone","style":7})", true, "Cloned(style none, clip @)"},
        {R"({"name":"v","kind":"preset","transcript":"Hi"})", true, "ClonedWithTranscript(\"Hi\", style none, clip @)"},
        {R"({"name":"v","kind":"clone","transcript":"Hello"})", false, "voice 'V' has no stored reference clip"},
        {R"({"name":"v","kind":"preset"})", false, "voice 'V' has no stored reference clip"},
        {R"({"name":"v","kind":"design","description":"calm older woman","style":"x"})", false,
         "Designed(\"calm older woman\")"},
        {R"({"name":"v","kind":"design","description":5})", true, "Designed(\"\")"},
        {R"({"name":"v","kind":"design"})", false, "Designed(\"\")"},
        {R"({"name":"v","kind":"Clone"})", true, R"(voice 'V' has unknown kind Some("Clone"))"},
        {R"({"name":"v"})", true, "voice 'V' has unknown kind None"},
        {R"({"name":"v","kind":null})", true, "voice 'V' has unknown kind None"},
        {R"({"name":"v","kind":["clone"]})", true, "voice 'V' has unknown kind None"},
        {R"({"name":"v","kind":""})", true, R"(voice 'V' has unknown kind Some(""))"},
        {R"({"name":"v","kind":"say \"x\"\\\t\n\u0000\u0007 de\u0301ja\u200b"})", true,
         R"(voice 'V' has unknown kind Some("say \"x\"\\\t\n\0\u{7} de\u{301}ja\u{200b}"))"},
        {"{\"name\":\"v\",\"kind\":\"caf\xC3\xA9 \xE2\x82\xAC\"}", true,
         "voice 'V' has unknown kind Some(\"caf\xC3\xA9 \xE2\x82\xAC\")"},
    };
    // Each case uses its own app data folder and handler, with no executable and so no presets, so
    // only this one voice is visible.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice_json);
        TempFolder appdata;
        fs::path folder = voice_library_folder(appdata.path()) / "v";
        appdata.write(folder / "voice.json", c.voice_json);
        // The clip is reference.mp3 in the voice's folder; the no-clip cases show that clone and
        // preset kinds both need it while design does not.
        if (c.with_clip) appdata.write(folder / "reference.mp3", "ID3");
        log.calls.clear();

        // This loader does not count loads; the fixture's handler is not used here.
        SpeakToolHandler one_voice(
            [this]() -> ModelLoad<std::unique_ptr<SpeechModel>> {
                return std::make_unique<FakeSpeechModel>(log, behaviour);
            },
            SpeakToolSources{.voices = [&] { return VoiceSources{.app_data = appdata.path()}; }});
        ToolOutput output = one_voice.call(
            "speak", {{"text", "hi"}, {"voice", "V"}, {"output_path", (root.path() / "out.wav").string()}});

        // Replaces the single '@' with the full clip path of this case's folder.
        std::string expected = c.result;
        if (auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, (folder / "reference.mp3").string());
        }
        // Every failure text starts with "voice '", and it quotes the requested name V rather than
        // the stored v.
        if (expected.starts_with("voice '")) {
            expect_failure(output, expected);
            EXPECT_TRUE(log.calls.empty());
            // A broken voice is rejected before any model is loaded.
            EXPECT_FALSE(one_voice.has_model());
        } else {
            EXPECT_FALSE(output.is_error) << output.text;
            EXPECT_EQ(last_voice(), expected);
        }
    }
}

// The first present argument, in the order voice, voice_description, reference_audio, decides the
// voice; a non-string value counts as absent. style only affects a reference clip, and a
// non-string style counts as none.
TEST_F(SpeakHandler, TheFirstVoiceArgumentPresentDecidesAndAMemberOfAnotherKindIsAbsent) {
    save_voice("ada", R"({"name":"Ada","kind":"design","description":"bright"})");
    // write creates the folders as needed and returns the written file's path.
    fs::path clip = root.write("clips/me.wav", "RIFF");
    const std::string clip_text = clip.string();
    const struct {
        json arguments;
        std::string voice;
    } cases[] = {
        {{{"text", "hi"}}, "Automatic"},
        {{{"text", "hi"}, {"style", "fast"}}, "Automatic"},
        {{{"text", "hi"}, {"voice", "ada"}, {"voice_description", "calm"}, {"reference_audio", clip_text}},
         "Designed(\"bright\")"},
        {{{"text", "hi"}, {"voice", nullptr}, {"voice_description", "calm"}}, "Designed(\"calm\")"},
        {{{"text", "hi"}, {"voice", 5}, {"reference_audio", clip_text}}, "Cloned(style none, clip " + clip_text + ")"},
        {{{"text", "hi"}, {"voice_description", ""}}, "Designed(\"\")"},
        {{{"text", "hi"}, {"voice_description", "calm"}, {"style", "fast"}, {"reference_audio", clip_text}},
         "Designed(\"calm\")"},
        {{{"text", "hi"}, {"voice_description", false}, {"reference_audio", clip_text}, {"style", "fast"}},
         "Cloned(style \"fast\", clip " + clip_text + ")"},
        {{{"text", "hi"}, {"reference_audio", clip_text}, {"style", ""}}, "Cloned(style \"\", clip " + clip_text + ")"},
        {{{"text", "hi"}, {"reference_audio", clip_text}, {"style", 3}}, "Cloned(style none, clip " + clip_text + ")"},
        {{{"text", "hi"}, {"reference_audio", json::array()}}, "Automatic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        ToolOutput output = speak_to_file(c.arguments);
        EXPECT_FALSE(output.is_error) << output.text;
        EXPECT_EQ(last_voice(), c.voice);
    }
}

TEST_F(SpeakHandler, AReferenceClipMustBeAnExistingRegularFile) {
    fs::path clip = root.write("clips/me.wav", "RIFF");
    fs::path folder = root.folder("clips/folder.wav");
    // A link to an existing file is accepted; a link whose target is gone is rejected.
    fs::create_symlink(clip, root.path() / "clips" / "link.wav");
    fs::create_symlink(root.path() / "clips" / "gone.wav", root.path() / "clips" / "dangling.wav");

    // Cut short at its NUL, the last name would be that of the clip that is there.
    const fs::path with_nul = root.path() / "clips" / std::string("me.wav\0.mp3", 11);
    // A folder, a missing file, a dangling link, an empty path and a path holding a NUL are all
    // rejected, with the path echoed in the message.
    for (const fs::path& missing : {folder, root.path() / "clips" / "missing.wav", root.path() / "clips" / "dangling.wav",
                                    fs::path(""), with_nul}) {
        expect_failure(speak({{"text", "hi"}, {"reference_audio", missing.string()}}),
                       "reference clip not found: " + missing.string());
    }
    // All these rejections come before the model load.
    EXPECT_EQ(log.loads, 0);

    fs::path link = root.path() / "clips" / "link.wav";
    ASSERT_FALSE(speak_to_file({{"text", "hi"}, {"reference_audio", link.string()}}).is_error);
    EXPECT_EQ(last_voice(), "Cloned(style none, clip " + link.string() + ")");

    // A relative path is the server's current directory's business, passed on unchanged.
    CurrentDirectory inside(root.path());
    ASSERT_FALSE(speak_to_file({{"text", "hi"}, {"reference_audio", "clips/me.wav"}}).is_error);
    EXPECT_EQ(last_voice(), "Cloned(style none, clip clips/me.wav)");
}

// ---- model --------------------------------------------------------------------------------

TEST_F(SpeakHandler, AFailedLoadIsTriedAgainAndALoadedModelIsKept) {
    // With one failure queued, the first load fails with the not-installed text, nothing is cached
    // and no file is written.
    load_failures = 1;
    expect_failure(speak_to_file({{"text", "hi"}}), std::string(model_not_installed_text));
    EXPECT_FALSE(handler->has_model());
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(fs::exists(root.path() / "out.wav"));

    // The second call loads successfully and the third reuses that model, giving two loads and two
    // calls.
    EXPECT_FALSE(speak_to_file({{"text", "hi"}}).is_error);
    EXPECT_FALSE(speak_to_file({{"text", "again"}}).is_error);
    EXPECT_EQ(log.loads, 2);
    EXPECT_EQ(log.calls.size(), 2u);
    EXPECT_TRUE(handler->has_model());
}

// Neither a null nor an empty-object argument makes list_voices load a model.
TEST_F(SpeakHandler, ListVoicesNeverLoadsTheModel) {
    handler->call("list_voices", nullptr);
    handler->call("list_voices", json::object());
    EXPECT_EQ(log.loads, 0);
}

// ---- synthesis, output and the report -----------------------------------------------------

std::uintmax_t written_bytes(const fs::path& path) {
    // Returns 0 for a missing file instead of throwing, so a size check against an absent file
    // fails as a plain mismatch.
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// 8000 samples at 16000 per second give 0.5s, and the report gives the default file's full path
// under the fixture's current directory.
TEST_F(SpeakHandler, WritesTheDefaultFileInTheCurrentDirectoryAndReportsItsFullPath) {
    ToolOutput output = speak({{"text", "hi"}});
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.text, "Wrote 0.5s of speech to " + (cwd() / "sonarel.wav").string());
    EXPECT_EQ(written_bytes(cwd() / "sonarel.wav"), 44u + 2u * 8000u);
}

// With no known current directory the default is the relative ./sonarel.wav, resolved against the
// process directory that the guard sets to root.
TEST_F(SpeakHandler, WithoutAKnownCurrentDirectoryTheDefaultFileIsRelative) {
    current_directory = std::nullopt;
    CurrentDirectory inside(root.path());
    ToolOutput output = speak({{"text", "hi"}});
    EXPECT_EQ(output.text, "Wrote 0.5s of speech to ./sonarel.wav");
    EXPECT_EQ(written_bytes(root.path() / "sonarel.wav"), 44u + 2u * 8000u);
}

// A given path is reported as received, without normalizing, and a relative one is resolved
// against the process directory (root). A non-string output_path falls back to the default under
// the fixture's cwd/, not under root.
TEST_F(SpeakHandler, AGivenOutputPathIsUsedAndShownExactlyAsReceived) {
    CurrentDirectory inside(root.path());
    root.folder("takes");
    const struct {
        json output_path;
        std::string shown;
        fs::path written;
    } cases[] = {
        {"takes/one.wav", "takes/one.wav", root.path() / "takes" / "one.wav"},
        {"./takes/../two.raw", "./takes/../two.raw", root.path() / "two.raw"},
        {(root.path() / "three").string(), (root.path() / "three").string(), root.path() / "three"},
        {42, (cwd() / "sonarel.wav").string(), cwd() / "sonarel.wav"},  // not a string: the default
    };
    for (const auto& c : cases) {
        ToolOutput output = speak({{"text", "hi"}, {"output_path", c.output_path}});
        EXPECT_EQ(output.text, "Wrote 0.5s of speech to " + c.shown);
        EXPECT_EQ(written_bytes(c.written), 44u + 2u * 8000u) << c.written;
    }
}

TEST_F(SpeakHandler, AFileThatCannotBeWrittenFailsWithTheWriterTextAndKeepsTheModel) {
    // The process directory is cwd/, so a stray write of an empty or default path would land
    // there, which the is_empty check would catch.
    CurrentDirectory inside(cwd());
    // The empty path is not the default: it goes to the writer, which refuses it.
    auto empty_path = tessalin::write_wav("", std::vector<float>(1, 0.0f), 16000);
    ASSERT_FALSE(empty_path);
    expect_failure(speak({{"text", "hi"}, {"output_path", ""}}), empty_path.error().message());
    EXPECT_TRUE(fs::is_empty(cwd()));

    const fs::path missing_folder = root.path() / "no" / "such" / "out.wav";
    // The expected text joins the system's message with the error number, as the writer reports
    // it.
    expect_failure(speak({{"text", "hi"}, {"output_path", missing_folder.string()}}),
                   "I/O error: " + std::system_category().message(ENOENT) + " (os error 2)");
    EXPECT_FALSE(fs::exists(root.path() / "no"));
    expect_failure(speak({{"text", "hi"}, {"output_path", root.path().string()}}),
                   "I/O error: " + std::system_category().message(EISDIR) + " (os error 21)");
    // The model is loaded once and kept through all three write failures, and three synthesis
    // calls show each file is written only after synthesis.
    EXPECT_EQ(log.loads, 1);
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST_F(SpeakHandler, AnOutputPathHoldingNulIsRefusedBeforeTheSynthesis) {
    // The system would take the name up to the NUL: "a" would be written, or found there.
    for (bool a_exists : {false, true}) {
        SCOPED_TRACE(a_exists);
        if (a_exists) root.write("a", "keep me");
        // The six-character suffix includes the NUL itself.
        const std::string path = (root.path() / "a").string() + std::string("\0b.wav", 6);
        expect_failure(speak({{"text", "hi"}, {"output_path", path}}),
                       "output_path contains a NUL character: \"" + (root.path() / "a").string() + "\\0b.wav\"");
        EXPECT_EQ(log.loads, 0);
        EXPECT_TRUE(log.calls.empty());
        // The directory holds only the fixture's cwd/ folder, plus "a" when the case created it,
        // so nothing was written.
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), a_exists ? 2 : 1);
        if (a_exists) {
            // The existing "a" keeps its seven bytes.
            EXPECT_EQ(fs::file_size(root.path() / "a"), 7u);
        }
    }
}

TEST_F(SpeakHandler, AnOutputPathLeadingToAProtocolStreamIsRefusedBeforeTheLoad) {
    // The answers' own file, named through a link: the synthesis could never be written.
    root.write("answers.log", "{}\n");
    fs::create_symlink(root.path() / "answers.log", root.path() / "take.wav");
    // Registers the log file's identity under a label; the handler finds it even though the output
    // path names a link to it, and uses the label in the message.
    protocol_streams = {{*tessalin::platform::file_identity(root.path() / "answers.log"), "the answers"}};
    expect_failure(speak({{"text", "hi"}, {"output_path", (root.path() / "take.wav").string()}}),
                   "I/O error: cannot write a WAV file to the answers");
    // Refused before loading, and the protected file stays at its three bytes.
    EXPECT_EQ(log.loads, 0);
    EXPECT_EQ(fs::file_size(root.path() / "answers.log"), 3u);
    // Other output paths keep working after the refusal.
    EXPECT_FALSE(speak_to_file({{"text", "hi"}}).is_error);
}

TEST_F(SpeakHandler, TheDurationIsTheSinglePrecisionQuotientRoundedToOneDecimal) {
    const struct {
        std::size_t samples;
        std::uint32_t rate;
        const char* seconds;
    } cases[] = {
        {36000, 16000, "2.2"},  // 2.25 exactly: ties go to the even digit
        {44000, 16000, "2.8"},  // 2.75 exactly
        {2400, 16000, "0.2"},   // 0.15 as a float is just above 0.15; as a double, just below
        {7200, 16000, "0.4"},   // 0.45 as a float is just below 0.45
        {16000, 16000, "1.0"},
        {1, 48000, "0.0"},
        {120000, 48000, "2.5"},
        {441000, 44100, "10.0"},
    };
    // The fake reads samples and rate on each call, so every case takes effect without reloading.
    for (const auto& c : cases) {
        behaviour.samples.assign(c.samples, 0.0f);
        behaviour.rate = c.rate;
        fs::path path = root.path() / "take.wav";
        ToolOutput output = speak({{"text", "hi"}, {"output_path", path.string()}});
        EXPECT_EQ(output.text, std::string("Wrote ") + c.seconds + "s of speech to " + path.string());
        // The file size follows 44 + 2 × samples, e.g. 36000 samples give 72044 bytes.
        EXPECT_EQ(written_bytes(path), 44u + 2u * c.samples);
    }
}

TEST_F(SpeakHandler, AFailedSynthesisReportsItsMessageWritesNothingAndKeepsTheModel) {
    behaviour.error = "Audio decode error: no audio track in clip.txt";
    expect_failure(speak({{"text", "hi"}}), "Audio decode error: no audio track in clip.txt");
    // 2000 bytes takes the long-text path and fails with the same message.
    expect_failure(speak({{"text", std::string(2000, 'a')}}), "Audio decode error: no audio track in clip.txt");
    EXPECT_FALSE(fs::exists(cwd() / "sonarel.wav"));
    // An ordinary error leaves lost() false, so the model is kept and no second load happens.
    EXPECT_TRUE(handler->has_model());
    EXPECT_EQ(log.loads, 1);
}

// A call during which the model's device failed (lost, out of memory) fails with the device's
// message; the model is dropped, and the next call loads a new one, which then serves on.
TEST_F(SpeakHandler, AModelWhoseDeviceFailedIsDroppedAndTheNextCallLoadsAgain) {
    behaviour.error = "the Vulkan device was lost (VK_ERROR_DEVICE_LOST)";
    behaviour.loses_device = true;
    // The device message passes through unchanged as the failure text.
    expect_failure(speak_to_file({{"text", "hi"}}), "the Vulkan device was lost (VK_ERROR_DEVICE_LOST)");
    EXPECT_FALSE(handler->has_model());
    EXPECT_FALSE(fs::exists(root.path() / "out.wav"));
    EXPECT_EQ(log.loads, 1);

    // Resets to the default success behaviour; the dropped model is gone, so the next call loads
    // again.
    behaviour = Behaviour{};
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(speak_to_file({{"text", "hi"}}).is_error);
    EXPECT_TRUE(handler->has_model());
    EXPECT_EQ(log.loads, 2);
    // Three calls: the failed one and the two after the reload.
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST_F(SpeakHandler, NoSamplesIsAFailureAndWritesNoFile) {
    behaviour.samples.clear();
    // An empty sample vector is a failure with its own text, and no file is written.
    expect_failure(speak({{"text", "hi"}}), "no audio was generated");
    EXPECT_FALSE(fs::exists(cwd() / "sonarel.wav"));
    EXPECT_TRUE(handler->has_model());
}

TEST_F(SpeakHandler, AnExceptionFromTheSynthesisFailsTheRequestOnly) {
    const struct {
        Behaviour::Throw throws;
        std::string message;
    } cases[] = {
        {Behaviour::Throw::BadAlloc, std::bad_alloc().what()},
        {Behaviour::Throw::RuntimeError, "the tensor library gave up"},
        {Behaviour::Throw::NotAnException, "an exception of unknown type"},
    };
    for (const auto& c : cases) {
        behaviour.throws = c.throws;
        expect_failure(speak({{"text", "hi"}}), c.message);
        EXPECT_FALSE(fs::exists(cwd() / "sonarel.wav"));
    }
    behaviour.throws = Behaviour::Throw::Nothing;
    EXPECT_FALSE(speak({{"text", "hi"}}).is_error);
    // One load and four calls: the three throws failed their requests without dropping the model.
    EXPECT_EQ(log.loads, 1);
    EXPECT_EQ(log.calls.size(), 4u);
}

TEST_F(SpeakHandler, AnExceptionFromTheLoadLeavesTheSlotEmpty) {
    SpeakToolHandler throwing([]() -> ModelLoad<std::unique_ptr<SpeechModel>> { throw std::bad_alloc(); },
                              SpeakToolSources{.voices = [] { return VoiceSources{}; }});
    // The loader's exception becomes the request's failure text and leaves the handler without a
    // model.
    expect_failure(throwing.call("speak", {{"text", "hi"}}), std::bad_alloc().what());
    EXPECT_FALSE(throwing.has_model());
}

TEST_F(SpeakHandler, AnotherToolNameIsAnUnknownTool) {
    // Tool names match exactly, case included, and an empty name is unknown too; neither loads a
    // model.
    expect_failure(handler->call("Speak", {{"text", "hi"}}), "unknown tool: Speak");
    expect_failure(handler->call("", nullptr), "unknown tool: ");
    EXPECT_EQ(log.loads, 0);
}

// ---- list_voices --------------------------------------------------------------------------

TEST_F(SpeakHandler, AnEmptyLibraryListsAsTheFixedText) {
    ToolOutput output = handler->call("list_voices", nullptr);
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.text,
              "The Sonarel voice library is empty. Voices are created in the Sonarel app (Voices tab), or pass "
              "voice_description / reference_audio to speak directly.");
    // Pins the exact length of the fixed text, 150 bytes.
    EXPECT_EQ(output.text.size(), 150u);
}

// Presets list as kind "preset", with a description made from accent and gender and a ? for a
// missing gender.
TEST_F(SpeakHandler, PresetsListWithTheirKindAndMadeUpDescription) {
    write_presets(json::array({
        {{"name", "Nova"}, {"file", "nova.wav"}, {"accent", "British"}, {"gender", "female"}},
        {{"name", "Kai"}, {"file", "kai.wav"}, {"accent", "Kiwi"}},
    }));
    // Unknown arguments are ignored.
    ToolOutput output = handler->call("list_voices", {{"ignored", true}});
    EXPECT_FALSE(output.is_error);
    EXPECT_EQ(output.text,
              "Available voices ('preset' = built-in starter voice):\n"
              "- Nova (preset) British \xC2\xB7 female\n"
              "- Kai (preset) Kiwi \xC2\xB7 ?\n");
    // The header line is 54 bytes including its newline.
    EXPECT_EQ(output.text.find('\n') + 1, 54u);
}

// In these cases a string description is shown, even an empty one; otherwise style is shown. A
// non-string or absent kind lists as ?, and a voice.json that is not an object lists with an empty
// name and ?.
TEST_F(SpeakHandler, ASavedVoiceListsItsOwnKindAndDescriptionOrStyle) {
    const struct {
        std::string voice_json;
        std::string line;
    } cases[] = {
        {R"({"name":"Ada","kind":"design","description":"bright","style":"fast"})", "- Ada (design) bright\n"},
        {R"({"name":"Sam","style":"breathy"})", "- Sam (?) breathy\n"},
        {R"({"name":"Bo","kind":"clone","description":5,"style":"low"})", "- Bo (clone) low\n"},
        {R"({"name":"Cy","kind":7,"description":""})", "- Cy (?) \n"},
        {R"({"kind":"clone"})", "-  (clone) \n"},
        {R"([{"name":"Dee","kind":"clone"}])", "-  (?) \n"},
        {R"("text")", "-  (?) \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice_json);
        TempFolder appdata;
        appdata.write(voice_library_folder(appdata.path()) / "v" / "voice.json", c.voice_json);
        SpeakToolHandler one_voice(
            []() -> ModelLoad<std::unique_ptr<SpeechModel>> { return std::unexpected("unused"); },
            SpeakToolSources{.voices = [&] { return VoiceSources{.app_data = appdata.path()}; }});
        ToolOutput output = one_voice.call("list_voices", nullptr);
        EXPECT_EQ(output.text, "Available voices ('preset' = built-in starter voice):\n" + c.line);
    }
}

// ---- through the protocol loop and the program's load -------------------------------------

TEST_F(SpeakHandler, AnswersThroughTheProtocolLoop) {
    // The server takes ownership of the handler. A tool failure comes back as a normal result with
    // isError true, not as a JSON-RPC error, with keys in sorted order.
    McpServer server = make_server(std::move(handler));
    EXPECT_EQ(
        answer_line(server, R"({"id":9,"method":"tools/call","params":{"name":"speak","arguments":{"text":" "}}})"),
        R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"text is empty","type":"text"}],"isError":true}})");
}

// Records every folder it is asked to load, writes one device line through the given callback, and
// keeps that callback to write more lines later.
class FakeEngine final : public SpeechEngine {
public:
    FakeEngine(ModelLog& log, const Behaviour& behaviour) : log_(log), behaviour_(behaviour) {}
    std::expected<std::unique_ptr<SpeechModel>, std::string> load(const fs::path& folder,
                                                                  DiagnosticLines lines) override {
        folders.push_back(folder);
        lines("using the fake device");
        later = lines;
        // When failing, it has already recorded the folder and written its line.
        if (fail) return std::unexpected("loading VoxCPM2 checkpoint from " + folder.string());
        return std::make_unique<FakeSpeechModel>(log_, behaviour_);
    }
    std::vector<fs::path> folders;
    bool fail = false;
    DiagnosticLines later;  // the last load's lines, for what its device says later

private:
    ModelLog& log_;
    const Behaviour& behaviour_;
};

// Rewinds first, because the writes left the file position at the end.
std::string read_back(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::getc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

TEST_F(SpeakHandler, TheProgramsLoadGoesThroughTheEngineWithItsLinesBetweenTheLoadingAndReadyLines) {
    FakeEngine engine(log, behaviour);
    std::FILE* diagnostics = std::tmpfile();
    engine.fail = true;
    // A failed load still writes its loading and device lines but no ready line.
    auto failed = load_speech_model(engine, fs::path("/models/v2"), diagnostics);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "loading VoxCPM2 checkpoint from /models/v2");
    engine.fail = false;
    auto loaded = load_speech_model(engine, fs::path("/models/v2"), diagnostics);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->device_name(), "fake (f32)");
    // A line written later through the saved callback still gets the prefix and comes after the
    // ready line.
    engine.later("Vulkan warning: the driver said something");
    EXPECT_EQ(read_back(diagnostics),
              "[sonarel-mcp] loading checkpoint /models/v2\n"
              "[sonarel-mcp] using the fake device\n"
              "[sonarel-mcp] loading checkpoint /models/v2\n"
              "[sonarel-mcp] using the fake device\n"
              "[sonarel-mcp] ready (fake (f32))\n"
              "[sonarel-mcp] Vulkan warning: the driver said something\n");
    EXPECT_EQ(engine.folders.size(), 2u);
    // With no folder, the not-installed text comes back without the engine being asked, so the
    // folder count stays at 2.
    EXPECT_EQ(load_speech_model(engine, std::nullopt, diagnostics).error(), model_not_installed_text);
    EXPECT_EQ(engine.folders.size(), 2u);
    std::fclose(diagnostics);
}

TEST_F(SpeakHandler, TheProgramsHandlerFindsTheModelFolderOnFirstUse) {
    // CTest points SONAREL_MODEL_DIR at this folder.
    const fs::path model_dir = HANDLER_MODEL_DIR;
    const char* variable = std::getenv("SONAREL_MODEL_DIR");
    // Skips unless the test environment points the variable at exactly this folder.
    if (variable == nullptr || fs::path(variable) != model_dir) {
        GTEST_SKIP() << "SONAREL_MODEL_DIR is not " << model_dir;
    }
    fs::create_directories(model_dir);
    // Gives the folder a config.json before the first call.
    std::ofstream(model_dir / "config.json") << "{}";
    auto engine = std::make_shared<FakeEngine>(log, behaviour);
    std::unique_ptr<ToolHandler> program_handler =
        make_speak_tool_handler([engine]() -> std::expected<SpeechEngine*, std::string> { return engine.get(); });
    // Building the handler loads nothing.
    EXPECT_TRUE(engine->folders.empty());
    for (int i = 0; i < 2; ++i) {
        ToolOutput output =
            program_handler->call("speak", {{"text", "hi"}, {"output_path", (root.path() / "o.wav").string()}});
        EXPECT_FALSE(output.is_error) << output.text;
    }
    // Two calls make one load, from the folder that the variable names.
    EXPECT_EQ(engine->folders, std::vector<fs::path>{model_dir});
}

}  // namespace
}  // namespace sonarel::mcp
