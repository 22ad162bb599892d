// A weights file that another program shortens while the model loads (a file being replaced, a
// download still being written) fails the load with an I/O error under the load's context line;
// it never faults on the memory map. The file is cut to half at the first progress report of its
// reader, when its header has been read and none of its tensors yet: every path the bytes take
// into the parameters meets the cut (straight copies and fused pieces, conversions from F32,
// weight-norm folds, a float32 device's copies through a buffer). A later load of the repaired
// folder starts from nothing and succeeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

namespace fs = std::filesystem;

std::vector<char> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

void write_contents(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ShrinkCase {
    const char* name;
    ModelFolderDtype dtype;
    const char* file;                   // the file cut while it is read
    std::optional<const char*> device;  // SONAREL_DTYPE, when not the default
};

class ShrunkWeights : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrunkWeights, FailTheLoadWithAnIoErrorAndALaterLoadSucceeds) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to shorten a file while it is mapped";
#endif
    const ShrinkCase& c = GetParam();
    testing::ScopedEnv device("SONAREL_DTYPE", c.device ? std::optional<std::string>(*c.device) : std::nullopt);
    auto root = platform::TempDirectory::create(fs::temp_directory_path(), "shrunk-weights-");
    ASSERT_TRUE(root);
    const fs::path dir = root->path() / "model";
    ASSERT_TRUE(write_model_folder(dir, {ModelFolderSize::Tiny, c.dtype, 5, ModelFolderLayout::Original}));
    const fs::path file = dir / c.file;
    const std::vector<char> whole = contents(file);
    ASSERT_GT(whole.size(), 4096u);

    // The main file's reports run up to 0.8836, the audio-VAE file's above it.
    const bool vae = std::string(c.file) == "audiovae.safetensors";
    bool cut = false;
    auto progress = make_progress_callback([&](float p) {
        if (cut || (vae && p <= 0.8836f)) return;
        fs::resize_file(file, whole.size() / 2);
        cut = true;
    });
    auto failed = VoxCpm2Wrapper::load(dir, progress);
    ASSERT_TRUE(cut);
    ASSERT_FALSE(failed) << "the load went on past bytes that were no longer there";
    EXPECT_EQ(failed.error().message(), "loading VoxCPM2 checkpoint from " + dir.string());
    const VoxCpmError& root_error = failed.error().root();
    EXPECT_EQ(root_error.kind(), VoxCpmError::Kind::Io) << root_error.message();
    EXPECT_TRUE(root_error.message().starts_with("I/O error: the file shrank while it was read: it ends before byte "))
        << root_error.message();

    write_contents(file, whole);
    auto loaded = VoxCpm2Wrapper::load(dir);
    ASSERT_TRUE(loaded) << loaded.error().root().message();
}

INSTANTIATE_TEST_SUITE_P(
    BytePaths, ShrunkWeights,
    ::testing::Values(
        // bf16 into bf16 parameters: straight copies from the file, q/k/v and gate/up as pieces.
        ShrinkCase{"Bf16Main", ModelFolderDtype::BF16, "model.safetensors", std::nullopt},
        // F32 converted to bf16 on the way in.
        ShrinkCase{"F32Main", ModelFolderDtype::F32, "model.safetensors", std::nullopt},
        // The audio VAE's weight-norm pairs, folded on the way in (magnitudes read while preparing).
        ShrinkCase{"Bf16AudioVae", ModelFolderDtype::BF16, "audiovae.safetensors", std::nullopt},
        // A float32 device takes bf16 data through a buffer of their own and the tensor library's copy.
        ShrinkCase{"Bf16IntoFloat32", ModelFolderDtype::BF16, "model.safetensors", "float32"}),
    [](const ::testing::TestParamInfo<ShrinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessalin
