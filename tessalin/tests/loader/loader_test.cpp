/*
 * These tests load prepared folders under LOADER_MODEL_DIRS through VoxCpm2Wrapper::load.
 * values.json gives, for each folder, the source values of the tensors its chosen weights file
 * supplies, and each supplied parameter is checked against them. Other tests check that progress
 * reports rise to exactly 1.0 and that each broken folder fails with the context line over a cause
 * of the expected kind and text. A failed load must never report 1.0.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

std::filesystem::path model_dir(const std::string& name) { return std::filesystem::path(LOADER_MODEL_DIRS) / name; }

// values.json is parsed once, on first use, into a function-local static that every test then
// shares. Its top level is keyed by folder name, and each folder maps parameter names to flat
// float lists.
const nlohmann::json& source_values() {
    static const nlohmann::json table = [] {
        std::ifstream in(model_dir("values.json"));
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }();
    return table;
}

// Searches the named parameters one by one. On no match it records a non-fatal failure and returns
// an undefined tensor, which the caller's defined() assertion then stops on.
torch::Tensor parameter(VoxCpm2Model& model, const std::string& name) {
    for (const auto& item : model.named_parameters(true))
        if (item.key() == name) return item.value();
    ADD_FAILURE() << "no parameter " << name;
    return {};
}

// Every tensor the directory's files supply reaches its parameter with the source values,
// rounded once to the device's 16-bit type.
void expect_source_values(VoxCpm2Wrapper& wrapper, const std::string& dir) {
    // Only the names listed for this folder are checked. Parameters that no file supplies are left
    // alone.
    for (const auto& [name, values] : source_values().at(dir).items()) {
        const torch::Tensor actual = parameter(wrapper.model(), name);
        ASSERT_TRUE(actual.defined());
        EXPECT_EQ(actual.scalar_type(), wrapper.device().dtype) << name;
        const auto source = values.get<std::vector<float>>();
        // torch::tensor of a float vector gives a 1-D float32 tensor, which is converted here to
        // the wrapper's dtype. The actual value is flattened so that shape plays no part, and
        // moved to the CPU so that the comparison is exact.
        const torch::Tensor expected = torch::tensor(source).to(wrapper.device().dtype);
        EXPECT_TRUE(torch::equal(actual.flatten().cpu(), expected)) << name;
    }
}

class FilePriority : public testing::TestWithParam<const char*> {};

TEST_P(FilePriority, ReadsOnlyTheFirstPresentWeightsFile) {
    auto wrapper = VoxCpm2Wrapper::load(model_dir(GetParam()));
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error().message() << ": " << wrapper.error().root().message();
    expect_source_values(*wrapper, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Directories, FilePriority,
                         testing::Values("all_three", "pth_and_pt", "pt_only", "with_vae", "with_vae_pth"));

TEST(Loader, ProgressRisesFromTheReadersToExactlyOne) {
    for (const char* dir : {"all_three", "with_vae"}) {
        std::vector<float> seen;
        auto wrapper = VoxCpm2Wrapper::load(model_dir(dir), make_progress_callback([&](float p) { seen.push_back(p); }));
        ASSERT_TRUE(wrapper.has_value()) << wrapper.error().root().message();
        ASSERT_GE(seen.size(), 2u) << dir;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_GE(seen[i], 0.03f) << dir;
            EXPECT_LE(seen[i], 1.0f) << dir;
            if (i > 0) {
                EXPECT_LE(seen[i - 1], seen[i]) << dir;
            }
        }
        // The last report must be exactly 1.0, not merely close to it.
        EXPECT_EQ(seen.back(), 1.0f) << dir;
        const bool has_vae = std::string(dir) == "with_vae";
        // Without an audio-VAE file nothing is reported between the main file's end and 1.0.
        EXPECT_LE(seen[seen.size() - 2], has_vae ? 1.0f : 0.8836f) << dir;
        // Without an audio-VAE file, only the final 1.0 lies above 0.8836, the highest report of
        // the main file. With one, the audio-VAE reader's reports add to it, so there is more than
        // one.
        const auto above_main = std::count_if(seen.begin(), seen.end(), [](float p) { return p > 0.8836f; });
        if (has_vae) {
            EXPECT_GT(above_main, 1) << dir;
        } else {
            EXPECT_EQ(above_main, 1) << dir;
        }
    }
}

struct FailureCase {
    const char* dir;
    VoxCpmError::Kind kind;
    std::string root_prefix;  // the start of the cause's display text; "{}" stands for the directory
};

class LoadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, GivesTheContextLineOverTheCause) {
    const FailureCase& c = GetParam();
    const auto dir = model_dir(c.dir);
    int reports = 0;
    // Counts reports of exactly 1.0. A failed load must end with none, so completion is never
    // announced before the error.
    auto wrapper = VoxCpm2Wrapper::load(dir, make_progress_callback([&](float p) { reports += p == 1.0f; }));
    ASSERT_FALSE(wrapper.has_value());
    EXPECT_EQ(wrapper.error().message(), "loading VoxCPM2 checkpoint from " + dir.string());
    EXPECT_EQ(wrapper.error().root().kind(), c.kind) << wrapper.error().root().message();
    std::string prefix = c.root_prefix;
    // Only the first "{}" is replaced. For "no_weights", the prefix becomes "File not found: no
    // model weights found in " followed by the folder path and the expected-files text.
    if (auto at = prefix.find("{}"); at != std::string::npos) prefix.replace(at, 2, dir.string());
    EXPECT_TRUE(wrapper.error().root().message().starts_with(prefix)) << wrapper.error().root().message();
    EXPECT_EQ(reports, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, LoadFailure,
    testing::Values(
        FailureCase{"no_weights", VoxCpmError::Kind::NotFound,
                    "File not found: no model weights found in {} (expected model.safetensors or model.pth)"},
        FailureCase{"no_config", VoxCpmError::Kind::Io, "I/O error: No such file or directory"},
        FailureCase{"bad_utf8_config", VoxCpmError::Kind::Io, "I/O error: stream did not contain valid UTF-8"},
        FailureCase{"bad_config", VoxCpmError::Kind::Json, "JSON parse error: "},
        FailureCase{"no_tokenizer", VoxCpmError::Kind::Tokenizer, "Tokenizer error: "},
        FailureCase{"invalid_config", VoxCpmError::Kind::InvalidConfig, "Invalid config: "},
        FailureCase{"corrupt_vae", VoxCpmError::Kind::Safetensors, "Safetensors error: header too small"},
        FailureCase{"broken_safetensors_beside_pth", VoxCpmError::Kind::Safetensors,
                    "Safetensors error: header too small"},
        FailureCase{"directory_named_safetensors", VoxCpmError::Kind::Io, "I/O error: "},
        FailureCase{"foreign_weights", VoxCpmError::Kind::Other, "no tensor of {}/model.safetensors matches a "
                                                                 "parameter of the model"}),
    [](const auto& info) { return std::string(info.param.dir); });

TEST(Loader, TrailingSeparatorReadsTheSameFiles) {
    // Appending an empty component leaves a trailing separator on the path. The load must still
    // pick the same files and give the same values as the plain all_three folder.
    auto wrapper = VoxCpm2Wrapper::load(model_dir("all_three") / "");
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error().root().message();
    expect_source_values(*wrapper, "all_three");
}

}  // namespace
}  // namespace tessalin
