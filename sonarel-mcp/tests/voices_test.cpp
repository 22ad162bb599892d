// The voice library and the presets, read from fixture folders.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/voices.hpp"
#include "support/temp_folder.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace sonarel::mcp {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Library voices keyed by the folder they came from (the listing order is the system's).
std::map<std::string, Voice> by_folder(const std::vector<Voice>& voices) {
    std::map<std::string, Voice> found;
    for (const Voice& voice : voices) {
        // Voices without an object meta holding "folder" are keyed by their JSON dump, so the
        // array fixture becomes the key "[]" and the number fixture becomes "42".
        std::string key = voice.meta.is_object() && voice.meta.contains("folder")
                              ? voice.meta["folder"].get<std::string>()
                              : voice.meta.dump();
        found[key] = voice;
    }
    return found;
}

// Each fixture folder tests one rule of load_voices: only an entry whose stem is exactly
// `reference` counts as the clip, a trailing dot or a folder of that name still counts, and a
// non-string name becomes empty.
TEST(VoiceLibrary, ReadsEachVoiceFolderAndSkipsWhatCannotBeRead) {
    TempFolder root;
    // The library sits at a fixed subpath under the app data root.
    fs::path library = voice_library_folder(root.path());
    EXPECT_EQ(library, root.path() / "com.brackwen.sonarel" / "voices");

    root.write(library / "ada" / "voice.json", R"({"folder":"ada","name":"Ada","kind":"clone"})");
    root.write(library / "ada" / "reference.wav", "RIFF");
    root.write(library / "ada" / "notes.txt", "");
    root.write(library / "upper" / "voice.json", R"({"folder":"upper","name":"Upper"})");
    root.write(library / "upper" / "Reference.WAV", "RIFF");
    root.write(library / "near" / "voice.json", R"({"folder":"near","name":"Near"})");
    // reference.backup.wav has the stem reference.backup and .reference keeps its leading dot, so
    // neither matches and near gets no clip.
    root.write(library / "near" / "reference.backup.wav", "");
    root.write(library / "near" / ".reference", "");
    root.write(library / "dot" / "voice.json", R"({"folder":"dot","name":"Dot"})");
    root.write(library / "dot" / "reference.", "");
    root.write(library / "sub" / "voice.json", R"({"folder":"sub","name":"Sub"})");
    root.folder(library / "sub" / "reference");
    root.write(library / "unnamed" / "voice.json", R"({"folder":"unnamed","name":5,"kind":"design"})");
    // Valid JSON that is not an object still makes a voice, with the whole value as meta and an
    // empty name.
    root.write(library / "empty-array" / "voice.json", " [ ] ");
    root.write(library / "number" / "voice.json", "42");
    // Left out: a byte-order mark, malformed JSON, trailing text, bytes that are not UTF-8,
    // no voice.json, voice.json that is a folder, and a plain file in the library.
    root.write(library / "bom" / "voice.json", "\xEF\xBB\xBF{\"name\":\"Bom\"}");
    root.write(library / "broken" / "voice.json", R"({"name":"Broken",})");
    root.write(library / "twice" / "voice.json", R"({"name":"A"} {"name":"B"})");
    root.write(library / "latin1" / "voice.json", "{\"name\":\"Ren\xE9\"}");
    root.folder(library / "no-json");
    root.folder(library / "json-folder" / "voice.json");
    // A plain file directly in the library is not a voice folder.
    root.write(library / "stray.txt", "{}");

    // Only app_data is given, so no presets are read.
    std::vector<Voice> voices = load_voices(VoiceSources{.app_data = root.path()});
    std::map<std::string, Voice> found = by_folder(voices);
    std::vector<std::string> folders;
    for (const auto& [key, voice] : found) folders.push_back(key);
    // std::map orders its keys bytewise, so digits and brackets sort before lowercase letters;
    // none of the seven entries listed as left out appears.
    EXPECT_EQ(folders, (std::vector<std::string>{"42", "[]", "ada", "dot", "near", "sub", "unnamed", "upper"}));

    EXPECT_EQ(found["ada"].name, "Ada");
    EXPECT_EQ(found["ada"].meta["kind"], "clone");
    EXPECT_EQ(found["ada"].reference, library / "ada" / "reference.wav");
    EXPECT_EQ(found["dot"].reference, library / "dot" / "reference.");
    EXPECT_EQ(found["sub"].reference, library / "sub" / "reference");
    // Reference.WAV has the stem Reference, and the match is case-sensitive.
    EXPECT_EQ(found["upper"].reference, std::nullopt);
    EXPECT_EQ(found["near"].reference, std::nullopt);

    EXPECT_EQ(found["unnamed"].name, "");
    EXPECT_EQ(found["[]"].name, "");
    EXPECT_EQ(found["[]"].meta, nlohmann::json::array());
    EXPECT_EQ(found["42"].meta, 42);
}

// saved_voice_names gives one entry per voice with no merging of duplicates, and a missing name
// gives the empty string; the sort is needed because the listing order is the system's.
TEST(VoiceLibrary, KeepsDuplicateAndEmptyNames) {
    TempFolder root;
    fs::path library = voice_library_folder(root.path());
    root.write(library / "one" / "voice.json", R"({"name":"Same"})");
    root.write(library / "two" / "voice.json", R"({"name":"Same"})");
    root.write(library / "three" / "voice.json", R"({})");
    std::vector<Voice> voices = load_voices(VoiceSources{.app_data = root.path()});
    std::vector<std::string_view> names = saved_voice_names(voices);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"", "Same", "Same"}));
}

TEST(VoiceLibrary, NothingAtAllGivesAnEmptyList) {
    TempFolder root;
    // Empty sources, a missing app data folder and an executable with no presets folder beside it
    // all give an empty list, not an error.
    EXPECT_TRUE(load_voices(VoiceSources{}).empty());
    EXPECT_TRUE(load_voices(VoiceSources{.app_data = root.path() / "missing",
                                         .executable = root.path() / "bin" / "sonarel-mcp"})
                    .empty());
    // A plain file where the library folder should be counts as no library.
    root.write("com.brackwen.sonarel/voices", "a file, not a folder");
    EXPECT_TRUE(load_voices(VoiceSources{.app_data = root.path()}).empty());
}

TEST(Presets, ComeAfterTheLibraryInFileOrderAndSkipElementsThatDoNotQualify) {
    TempFolder root;
    fs::path library = voice_library_folder(root.path() / "appdata");
    root.write(library / "saved" / "voice.json", R"({"name":"Saved"})");
    // Presets are looked up in a presets folder beside the executable path, which need not exist
    // as a file.
    fs::path presets = root.path() / "bin" / "presets";
    root.write(presets / "nova.wav", "RIFF");
    root.folder(presets / "folder.wav");
    fs::path absolute_clip = root.write("elsewhere/abs.wav", "RIFF");
    // An element qualifies only if it has a string name and a string file naming an existing
    // regular file. Accent and gender are joined with a middle dot, with ? for a missing or
    // non-string one; a non-string transcript becomes empty, and unknown keys such as extra are
    // dropped.
    root.write(presets / "presets.json", R"([
        {"name":"Nova","file":"nova.wav","accent":"British","gender":"female","transcript":"Hello there","extra":1},
        {"name":"NoFile"},
        {"name":"Gone","file":"missing.wav"},
        {"name":"Folder","file":"folder.wav"},
        {"name":7,"file":"nova.wav"},
        {"name":"FileNumber","file":3},
        5, "x", null, [],
        {"name":"Half","file":"nova.wav","accent":"Irish","transcript":5},
        {"name":"","file":")" + absolute_clip.string() + R"(","gender":["f"]}
    ])");

    std::vector<Voice> voices = load_voices(VoiceSources{.app_data = root.path() / "appdata",
                                                         .executable = root.path() / "bin" / "sonarel-mcp"});
    // Saved, then Nova, Half and the empty-named preset: library voices come first, then presets
    // in array order.
    ASSERT_EQ(voices.size(), 4u);
    EXPECT_EQ(voices[0].name, "Saved");

    EXPECT_EQ(voices[1].name, "Nova");
    // The meta holds the kind, the description and the transcript, and nothing else from the
    // element.
    EXPECT_EQ(voices[1].meta, (nlohmann::json{{"kind", "preset"},
                                              {"description", "British \xC2\xB7 female"},
                                              {"transcript", "Hello there"}}));
    EXPECT_EQ(voices[1].reference, presets / "nova.wav");

    EXPECT_EQ(voices[2].name, "Half");
    EXPECT_EQ(voices[2].meta["description"], "Irish \xC2\xB7 ?");
    EXPECT_EQ(voices[2].meta["transcript"], "");

    EXPECT_EQ(voices[3].name, "");
    EXPECT_EQ(voices[3].meta["description"], "? \xC2\xB7 ?");
    // An absolute file path is used as it stands, not resolved under the presets folder.
    EXPECT_EQ(voices[3].reference, absolute_clip);
}

// Each of these makes the whole presets file count as missing: a trailing comma, trailing text, a
// top-level object, a byte-order mark, bytes that are not UTF-8, and an empty file.
TEST(Presets, AFileThatIsNotOneWellFormedArrayCountsAsAbsent) {
    const std::vector<std::string> files = {
        R"([{"name":"Nova","file":"nova.wav"},])",
        R"([{"name":"Nova","file":"nova.wav"}] [])",
        R"({"name":"Nova","file":"nova.wav"})",
        "\xEF\xBB\xBF[{\"name\":\"Nova\",\"file\":\"nova.wav\"}]",
        "[{\"name\":\"Nov\xE1\",\"file\":\"nova.wav\"}]",
        "",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // Each case gets a fresh folder, so one case's file cannot carry over to the next.
        TempFolder root;
        root.write("bin/presets/nova.wav", "RIFF");
        root.write("bin/presets/presets.json", file);
        EXPECT_TRUE(load_voices(VoiceSources{.executable = root.path() / "bin" / "sonarel-mcp"}).empty());
    }
}

#ifndef _WIN32
TEST(VoiceLibrary, PipesAreSkippedWithoutWaitingOnThem) {
    // Opening a pipe for reading waits for a writer; reading the voices must not.
    TempFolder root;
    fs::path library = voice_library_folder(root.path() / "appdata");
    root.folder(library / "piped-json");
    // voice.json as a FIFO must be skipped by its type, because opening it with no writer would
    // block and hang the test.
    ASSERT_EQ(::mkfifo((library / "piped-json" / "voice.json").c_str(), 0600), 0);
    // A clip's type is not looked at here; reading it as audio later refuses the pipe.
    root.write(library / "piped-clip" / "voice.json", R"({"name":"Piped","kind":"clone"})");
    // reference.wav as a FIFO is still accepted as the clip path, since only its name is checked.
    ASSERT_EQ(::mkfifo((library / "piped-clip" / "reference.wav").c_str(), 0600), 0);
    fs::path presets = root.folder("bin/presets");
    ASSERT_EQ(::mkfifo((presets / "presets.json").c_str(), 0600), 0);

    std::vector<Voice> voices = load_voices(VoiceSources{.app_data = root.path() / "appdata",
                                                         .executable = root.path() / "bin" / "sonarel-mcp"});
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].name, "Piped");
    EXPECT_EQ(voices[0].reference, library / "piped-clip" / "reference.wav");

    // A preset whose clip is a pipe does not qualify.
    fs::remove(presets / "presets.json");
    // The FIFO was removed first because writing through it with no reader would block.
    root.write(presets / "presets.json", R"([{"name":"Pipe","file":"pipe.wav"},{"name":"Nova","file":"nova.wav"}])");
    // pipe.wav is a FIFO, so the Pipe preset fails the regular-file check while Nova qualifies.
    ASSERT_EQ(::mkfifo((presets / "pipe.wav").c_str(), 0600), 0);
    root.write(presets / "nova.wav", "RIFF");
    voices = load_voices(VoiceSources{.executable = root.path() / "bin" / "sonarel-mcp"});
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].name, "Nova");
}
#endif

// For "..", the last dot is at index 1, not the lead, so the stem is "."; a name whose only dot
// leads stays whole.
TEST(FileStem, IsThePartBeforeTheLastDotUnlessThatDotLeads) {
    struct Case {
        std::string_view name;
        std::string_view stem;
    };
    const std::vector<Case> cases = {
        {"reference.wav", "reference"}, {"reference", "reference"},   {"reference.", "reference"},
        {"reference.backup.wav", "reference.backup"}, {".reference", ".reference"}, {"Reference.wav", "Reference"},
        {"..", "."}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
}

}  // namespace
}  // namespace sonarel::mcp
