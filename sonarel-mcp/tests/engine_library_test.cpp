// The speech engine library as the server opens it: a missing library is a failure that the
// next call tries again; the real engine reports the checkpoint loader's top line only.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "mcp/engine_library.hpp"
#include "mcp/speech_model_load.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

// Rewinds and reads the whole diagnostics stream, so a test can compare everything that was
// written to it.
std::string read_back(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::getc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

TEST(EngineLibrary, AMissingLibraryFailsEveryTryWithTheSystemsReason) {
    testing::TempFolder root;
    EngineLibrary engines(root.path() / "libnothing.so");
    // Two tries show that a failed open is not kept. Each call opens the library again and reports
    // the system's reason, which names the file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto engine = engines.engine();
        ASSERT_FALSE(engine);
        EXPECT_NE(engine.error().find("libnothing.so"), std::string::npos) << engine.error();
    }
    std::FILE* diagnostics = std::tmpfile();
    // The lambda opens the engine only inside the load, so the loading line is written before the
    // engine fails.
    auto model = load_speech_model([&] { return engines.engine(); }, root.path(), diagnostics);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().starts_with("the speech engine could not be started: ")) << model.error();
    EXPECT_EQ(read_back(diagnostics), "[sonarel-mcp] loading checkpoint " + root.path().string() + "\n");
    std::fclose(diagnostics);
}

TEST(EngineLibrary, TheRealEngineReportsTheLoadersTopLineOnly) {
    testing::TempFolder root;
    root.write("config.json", "{}");
    // SONAREL_ENGINE_LIBRARY is a compile definition holding the real engine's path. A folder with
    // only an empty config.json makes its checkpoint loader fail.
    EngineLibrary engines(SONAREL_ENGINE_LIBRARY);
    std::FILE* diagnostics = std::tmpfile();
    auto model = load_speech_model([&] { return engines.engine(); }, root.path(), diagnostics);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "loading VoxCPM2 checkpoint from " + root.path().string());
    EXPECT_EQ(read_back(diagnostics), "[sonarel-mcp] loading checkpoint " + root.path().string() + "\n");
    std::fclose(diagnostics);
}

}  // namespace
}  // namespace sonarel::mcp
