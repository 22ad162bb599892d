// A model folder in the layout a released checkpoint ships (separate q/k/v and gate/up
// projections, the audio VAE with weight norm in its own file) must load to exactly the
// parameters of the folder that the loader's own preparation makes of it (fused and folded, one
// file): the load fuses and folds straight into the parameters, the other folder went through
// buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <torch/torch.h>

#include "platform/mapped_file.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"
#include "weights/readers/safetensors_reader.hpp"

namespace tessalin {
namespace {

// Opens the file as a memory map and reads only its safetensors index, so no tensor data is
// touched. If the map or the index fails, the result is an empty set; the checks below then fail
// instead of throwing.
std::set<std::string> tensor_names(const std::filesystem::path& file) {
    auto mapped = platform::MappedFile::open(file);
    if (!mapped) return {};
    auto index = read_safetensors_index(*mapped);
    if (!index) return {};
    std::set<std::string> names;
    for (const auto& entry : index->entries) names.insert(entry.name);
    return names;
}

// Matches by substring anywhere in a name, so ".q_proj.weight" finds it under any layer prefix. An
// empty set gives false.
bool any_with(const std::set<std::string>& names, std::string_view part) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != n.npos; });
}

TEST(CheckpointLayouts, OriginalAndFusedFoldersLoadToTheSameParameters) {
    auto root = platform::TempDirectory::create(std::filesystem::temp_directory_path(), "layouts-");
    ASSERT_TRUE(root);
    struct Case {
        ModelFolderDtype dtype;
        const char* device;
        c10::ScalarType type;
    };
    // Each element type gets its own pair of folders, and both are written with the same seed, 3.
    // That makes the original and fused folders describe the same model in two layouts.
    for (const Case& c : {Case{ModelFolderDtype::F32, "float32", torch::kFloat},
                          Case{ModelFolderDtype::BF16, "bfloat16", torch::kBFloat16}}) {
        const auto original = root->path() / (std::string("original-") + c.device);
        const auto fused = root->path() / (std::string("fused-") + c.device);
        ASSERT_TRUE(write_model_folder(original, {ModelFolderSize::Tiny, c.dtype, 3, ModelFolderLayout::Original}));
        ASSERT_TRUE(write_model_folder(fused, {ModelFolderSize::Tiny, c.dtype, 3, ModelFolderLayout::Fused}));

        // These checks confirm that the original folder really has the released layout: separate
        // projections, no fused names and every audio-VAE tensor in its own file. They also
        // confirm that the fused folder has no audio-VAE file. Without them, the equality below
        // could pass by comparing two folders of one layout.
        const auto main_names = tensor_names(original / "model.safetensors");
        const auto vae_names = tensor_names(original / "audiovae.safetensors");
        EXPECT_TRUE(any_with(main_names, ".q_proj.weight") && any_with(main_names, ".gate_proj.weight")) << c.device;
        EXPECT_FALSE(any_with(main_names, "qkv_proj") || any_with(main_names, "gate_up_proj")) << c.device;
        EXPECT_FALSE(any_with(main_names, "audio_vae.")) << "every audio-VAE tensor has a key of the separate file";
        EXPECT_TRUE(any_with(vae_names, "decoder.model.9.weight_g") &&
                    any_with(vae_names, "encoder.block.1.block.0.block.1.weight_v"))
            << c.device;
        EXPECT_FALSE(std::filesystem::exists(fused / "audiovae.safetensors")) << c.device;

        // Both loads run under the same SONAREL_DTYPE, so both trees get the element type in
        // c.type. The setting is restored when each iteration ends.
        testing::ScopedEnv type("SONAREL_DTYPE", c.device);
        auto from_original = VoxCpm2Wrapper::load(original);
        auto from_fused = VoxCpm2Wrapper::load(fused);
        ASSERT_TRUE(from_original && from_fused) << c.device;
        // Matching sizes plus a lookup of every expected name prove the two name sets are equal.
        // torch::equal then demands bit-exact values with no tolerance, so fusing and folding
        // straight into parameters must give exactly what the buffered path gave.
        const auto expected = from_fused->model().named_parameters(/*recurse=*/true);
        const auto actual = from_original->model().named_parameters(/*recurse=*/true);
        ASSERT_EQ(actual.size(), expected.size());
        for (const auto& item : expected) {
            const torch::Tensor* got = actual.find(item.key());
            ASSERT_NE(got, nullptr) << item.key();
            EXPECT_EQ(got->scalar_type(), c.type) << item.key();
            EXPECT_TRUE(torch::equal(*got, item.value())) << c.device << " " << item.key();
        }
    }
}

}  // namespace
}  // namespace tessalin
