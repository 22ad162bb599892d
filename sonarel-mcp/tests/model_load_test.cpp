// The model load through the real checkpoint loader: what a failing folder reports.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "mcp/voxcpm2_model_load.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

// Rewinds and reads the whole diagnostics stream back for comparison.
std::string read_back(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::getc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

TEST(CheckpointLoad, AFolderWithoutWeightsFailsWithTheLoadersTopLineOnly) {
    testing::TempFolder root;
    // A config.json alone passes as a model folder but gives the checkpoint loader no weights, so
    // the load fails after the loading line.
    root.write("config.json", "{}");
    std::FILE* diagnostics = std::tmpfile();
    auto model = load_model_from_folder(root.path(), diagnostics);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "loading VoxCPM2 checkpoint from " + root.path().string());
    EXPECT_EQ(read_back(diagnostics), "[sonarel-mcp] loading checkpoint " + root.path().string() + "\n");
    std::fclose(diagnostics);
}

TEST(CheckpointLoad, NoFolderIsTheNotInstalledText) {
    std::FILE* diagnostics = std::tmpfile();
    auto model = load_model_from_folder(std::nullopt, diagnostics);
    ASSERT_FALSE(model);
    // Not installed is decided before any loading starts, so the diagnostics stay empty.
    EXPECT_EQ(model.error(), model_not_installed_text);
    EXPECT_EQ(read_back(diagnostics), "");
    std::fclose(diagnostics);
}

}  // namespace
}  // namespace sonarel::mcp
