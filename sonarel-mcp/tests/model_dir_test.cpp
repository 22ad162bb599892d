// Where the model folder is looked for, and the load around it.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/model_dir.hpp"
#include "mcp/model_load.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Makes a folder that counts as a model because it holds a config.json file, and returns its full
// path under the temp root.
fs::path make_model(const TempFolder& root, const fs::path& folder) {
    root.write(folder / "config.json", "{}");
    return root.path() / folder;
}

// A source checkout: its build manifest and the server's package folder.
fs::path make_checkout(const TempFolder& root, const fs::path& folder) {
    root.write(folder / "CMakeLists.txt", "project(x)");
    root.folder(folder / "sonarel-mcp");
    return root.path() / folder;
}

TEST(FindModelDir, TakesTheFirstQualifyingSourceInOrder) {
    TempFolder root;
    fs::path from_variable = make_model(root, "env-model");
    fs::path local_app_data = root.path() / "local";
    // The installed model sits under the local app data folder at a fixed vendor path.
    fs::path installed = make_model(root, "local/com.brackwen.sonarel/models/VoxCPM2");
    fs::path checkout = make_checkout(root, "src");
    fs::path development = make_model(root, "src/spike/VoxCPM2");
    // The executable is two levels below the checkout. Finding the development model therefore
    // needs a walk up from build/bin to the checkout root src, then src/spike/VoxCPM2.
    fs::path executable = checkout / "build" / "bin" / "sonarel-mcp";
    fs::path not_a_model = root.folder("empty");
    // Here config.json is made as a folder, not a file, so this folder must not count as a model.
    fs::path config_folder = root.folder("folder-config/config.json").parent_path();

    struct Case {
        const char* name;
        ModelDirSources sources;
        std::optional<fs::path> expected;
    };
    // Each case's sources are the variable, the local app data folder and the executable, in that
    // order, and the expected value is the first source that yields a model. In the
    // nothing-qualifies case, the walk up from root/bin finds no checkout root, because root has
    // no CMakeLists.txt.
    const std::vector<Case> cases = {
        {"the variable first", {from_variable, local_app_data, executable}, from_variable},
        {"the installed model next", {not_a_model, local_app_data, executable}, installed},
        {"a config.json folder does not count", {config_folder, local_app_data, executable}, installed},
        {"a missing folder does not count", {root.path() / "nowhere", local_app_data, executable}, installed},
        {"the checkout last", {std::nullopt, root.path() / "other", executable}, development},
        {"nothing qualifies", {not_a_model, root.path(), root.path() / "bin" / "sonarel-mcp"}, std::nullopt},
        {"no sources", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_model_dir(c.sources), c.expected);
    }
}

TEST(FindModelDir, TheWalkUpStopsAtTheFirstCheckoutRoot) {
    TempFolder root;
    fs::path outer = make_checkout(root, "outer");
    make_model(root, "outer/spike/VoxCPM2");
    fs::path inner = make_checkout(root, "outer/inner");
    root.folder("outer/inner/spike");  // no VoxCPM2 with a config.json here

    // From inner's build folder the walk stops at inner, the nearer checkout root. Inner has no
    // model, so outer's model is never reached.
    EXPECT_EQ(find_model_dir(ModelDirSources{.executable = inner / "build" / "sonarel-mcp"}), std::nullopt);
    // From an executable placed directly in outer, outer is the first root, and its spike/VoxCPM2
    // is found.
    EXPECT_EQ(find_model_dir(ModelDirSources{.executable = outer / "sonarel-mcp"}), outer / "spike" / "VoxCPM2");

    // A folder with only one of the two markers is no root; the walk goes on above it.
    root.write("outer/half/CMakeLists.txt", "");
    // A CMakeLists.txt made as a folder does not count as the manifest marker, even with a
    // sonarel-mcp folder beside it.
    root.folder("outer/manifest-folder/CMakeLists.txt");
    root.folder("outer/manifest-folder/sonarel-mcp");
    EXPECT_EQ(find_model_dir(ModelDirSources{.executable = outer / "half" / "sonarel-mcp"}), outer / "spike" / "VoxCPM2");
    EXPECT_EQ(find_model_dir(ModelDirSources{.executable = outer / "manifest-folder" / "sonarel-mcp"}),
              outer / "spike" / "VoxCPM2");
}

// An empty variable path is resolved against the current directory, so the test moves there and
// looks both without and with a config.json.
TEST(FindModelDir, AnEmptyVariableLooksInTheCurrentDirectory) {
    TempFolder root;
    fs::path previous = fs::current_path();
    fs::current_path(root.path());
    std::optional<fs::path> without = find_model_dir(ModelDirSources{.model_dir_variable = fs::path()});
    root.write("config.json", "{}");
    std::optional<fs::path> with = find_model_dir(ModelDirSources{.model_dir_variable = fs::path()});
    // The working directory is shared by the whole process, so it is restored before any check.
    fs::current_path(previous);
    EXPECT_EQ(without, std::nullopt);
    // The folder found comes back as the empty path itself, not made absolute.
    EXPECT_EQ(with, fs::path());
}

// A model type holding only the device text that the ready line prints.
struct FakeModel {
    std::string device;
};

std::string read_back(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::getc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

TEST(LoadModel, WritesTheLoadingAndReadyLinesAroundTheLoad) {
    auto device_name = [](const FakeModel& model) { return model.device; };
    int loads = 0;
    auto succeed = [&](const fs::path&) -> ModelLoad<FakeModel> {
        ++loads;
        return FakeModel{"cpu (bf16)"};
    };
    auto fail = [&](const fs::path& folder) -> ModelLoad<FakeModel> {
        ++loads;
        return std::unexpected("loading VoxCPM2 checkpoint from " + folder.string());
    };

    {
        std::FILE* diagnostics = std::tmpfile();
        ModelLoad<FakeModel> model = load_model_from<FakeModel>(std::nullopt, succeed, device_name, diagnostics);
        EXPECT_EQ(model.error(),
                  "the Sonarel voice model is not installed. Open the Sonarel app once and let it download the "
                  "model, then retry.");
        EXPECT_EQ(loads, 0);
        EXPECT_EQ(read_back(diagnostics), "");
        std::fclose(diagnostics);
    }
    {
        std::FILE* diagnostics = std::tmpfile();
        // A failed load keeps the loader's message unchanged and writes only the loading line,
        // with no ready line.
        ModelLoad<FakeModel> model = load_model_from<FakeModel>(fs::path("/models/v2"), fail, device_name, diagnostics);
        EXPECT_EQ(model.error(), "loading VoxCPM2 checkpoint from /models/v2");
        EXPECT_EQ(read_back(diagnostics), "[sonarel-mcp] loading checkpoint /models/v2\n");
        std::fclose(diagnostics);
    }
    {
        std::FILE* diagnostics = std::tmpfile();
        // A path byte that is not valid UTF-8 is replaced in the written line. The load itself
        // still succeeds and adds the ready line with the device name.
        ModelLoad<FakeModel> model =
            load_model_from<FakeModel>(fs::path("/models/\xFFv2"), succeed, device_name, diagnostics);
        ASSERT_TRUE(model);
        EXPECT_EQ(read_back(diagnostics),
                  "[sonarel-mcp] loading checkpoint /models/\xEF\xBF\xBDv2\n[sonarel-mcp] ready (cpu (bf16))\n");
        std::fclose(diagnostics);
    }
}

TEST(LoadModel, AStandardErrorThatCannotBeWrittenDoesNotFailTheLoad) {
    // A stream open for reading only refuses every write, as standard error does once the
    // host has closed it; unbuffered like standard error, so each line fails as it is written.
    TempFolder root;
    std::FILE* closed_by_host = std::fopen(root.write("stderr", "").c_str(), "r");
    ASSERT_NE(closed_by_host, nullptr);
    std::setvbuf(closed_by_host, nullptr, _IONBF, 0);
    auto succeed = [](const fs::path&) -> ModelLoad<FakeModel> { return FakeModel{"cpu (bf16)"}; };
    auto device_name = [](const FakeModel& model) { return model.device; };
    ModelLoad<FakeModel> model = load_model_from<FakeModel>(fs::path("/models/v2"), succeed, device_name, closed_by_host);
    // Write failures on the diagnostics stream are ignored, and the loaded model is still
    // returned.
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->device, "cpu (bf16)");
    std::fclose(closed_by_host);
}

TEST(ModelSlot, LoadsOnFirstUseRetriesAfterAFailureAndKeepsTheModel) {
    ModelSlot<FakeModel> slot;
    int loads = 0;
    auto load_failing = [&]() -> ModelLoad<FakeModel> {
        ++loads;
        return std::unexpected("not yet");
    };
    auto load = [&]() -> ModelLoad<FakeModel> {
        ++loads;
        return FakeModel{"model " + std::to_string(loads)};
    };

    EXPECT_FALSE(slot.has_model());
    // A failed load leaves the slot empty, so the next get_or_load calls the loader again.
    EXPECT_EQ(slot.get_or_load(load_failing).error(), "not yet");
    EXPECT_FALSE(slot.has_model());

    auto first = slot.get_or_load(load);
    ASSERT_TRUE(first);
    // The device reads model 2 because the failed load was counted as the first.
    EXPECT_EQ((*first)->device, "model 2");
    auto second = slot.get_or_load(load);
    ASSERT_TRUE(second);
    // The second call does not load again. Comparing the two handles shows both refer to the one
    // kept model.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace sonarel::mcp
