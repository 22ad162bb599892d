// A model loaded onto a device that keeps its weights in its own memory: the tree is built on the
// meta device, and the device's load (here one on the host) takes every parameter and rotary
// table through its sink, a bounded chunk at a time. What it receives is, byte for byte, what the
// CPU's tree of the same element type holds after its own load from the same folder (the weights
// converted, folded and fused as there, the parameters no file supplies drawn in the same order
// with the same values, the tables computed as there), whatever the chunk size cuts through. A
// load that fails on the way (a weights file that shrinks, the device's own error) keeps nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "config/config.hpp"
#include "platform/temp_dir.hpp"
#include "tools/host_device.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"
#include "voxcpm2/wrapper/weight_files.hpp"
#include "weights/torch_tensor_data.hpp"

namespace tessalin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

Bytes bytes_of(const torch::Tensor& tensor) {
    const torch::Tensor contiguous = tensor.contiguous();
    const auto* data = static_cast<const std::byte*>(contiguous.data_ptr());
    return Bytes(data, data + contiguous.nbytes());
}

// Every parameter and buffer of a tree by name.
std::map<std::string, torch::Tensor> values_of(const torch::nn::Module& tree) {
    std::map<std::string, torch::Tensor> values;
    for (const auto& item : tree.named_parameters(/*recurse=*/true)) values.emplace(item.key(), item.value());
    for (const auto& item : tree.named_buffers(/*recurse=*/true)) values.emplace(item.key(), item.value());
    return values;
}

// The CPU's tree of `dtype` loaded from the folder, with the random state a load starts from.
std::shared_ptr<VoxCpm2Model> cpu_tree(const fs::path& dir, c10::ScalarType dtype, std::uint64_t seed) {
    std::ifstream in(dir / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    auto config = VoxCpm2Config::from_json(text.str());
    EXPECT_TRUE(config);
    torch::manual_seed(seed);
    auto tree = VoxCpm2Model::build(*config, ComputeDevice{c10::Device(c10::kCPU), dtype});
    EXPECT_TRUE(tree) << tree.error().message();
    auto loaded = load_weight_files(**tree, dir, WeightTarget{compact_float_for(dtype)}, {});
    EXPECT_TRUE(loaded) << loaded.error().message();
    return *tree;
}

class DeviceLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new platform::TempDirectory(*platform::TempDirectory::create(fs::temp_directory_path(), "device-load-"));
    }
    static void TearDownTestSuite() { delete root_; }
    static fs::path folder(const std::string& name, const ModelFolderSpec& spec) {
        const fs::path dir = root_->path() / name;
        if (!fs::exists(dir)) EXPECT_TRUE(write_model_folder(dir, spec));
        return dir;
    }
    static inline platform::TempDirectory* root_ = nullptr;
};

fs::path loader_dir(const char* name) { return fs::path(LOADER_MODEL_DIRS) / name; }

TEST_F(DeviceLoad, TheDeviceGetsTheBytesOfTheCpuTreeOfItsType) {
    struct Folder {
        const char* name;
        fs::path dir;
    };
    const std::vector<Folder> folders{
        // The layout a release ships: separate q/k/v and gate/up, weight-norm pairs in audiovae.safetensors.
        {"original f32", folder("original-f32", {ModelFolderSize::Tiny, ModelFolderDtype::F32, 3, ModelFolderLayout::Original})},
        {"original bf16", folder("original-bf16", {ModelFolderSize::Tiny, ModelFolderDtype::BF16, 3, ModelFolderLayout::Original})},
        // Fused and folded, one file, no audio-VAE file.
        {"fused bf16", folder("fused-bf16", {ModelFolderSize::Tiny, ModelFolderDtype::BF16, 3, ModelFolderLayout::Fused})},
        // A few tensors of mixed types (f32, bf16, f16) in a .pth file beside a .pt one, and in
        // model.safetensors with the audio VAE's in audiovae.pth: the rest of the tree is drawn.
        {"pth", loader_dir("pth_and_pt")},
        {"safetensors with audiovae.pth", loader_dir("with_vae_pth")},
    };
    for (const c10::ScalarType dtype : {c10::kHalf, c10::kFloat}) {
        for (const std::size_t chunk : {std::size_t{64} << 10, std::size_t{999}}) {
            for (const Folder& f : folders) {
                SCOPED_TRACE(std::string(f.name) + ", " + c10::toString(dtype) + ", chunks of " + std::to_string(chunk));
                const auto expected = values_of(*cpu_tree(f.dir, dtype, 5));

                HostDevice device(chunk);
                torch::manual_seed(5);
                auto model = VoxCpm2Wrapper::load_onto(f.dir, ComputeDevice::vulkan(dtype), device.factory());
                ASSERT_TRUE(model) << model.error().root().message();
                const auto actual = values_of(model->model());
                ASSERT_EQ(actual.size(), expected.size());
                ASSERT_EQ(device.last->values.size(), expected.size()) << "every parameter and table, each once";
                for (const auto& [name, value] : expected) {
                    const torch::Tensor& meta = actual.at(name);
                    ASSERT_TRUE(meta.is_meta()) << name << ": nothing of the tree stays on the host";
                    EXPECT_EQ(meta.scalar_type(), value.scalar_type()) << name;
                    const auto held = device.last->values.find(meta.unsafeGetTensorImpl());
                    ASSERT_NE(held, device.last->values.end()) << name;
                    EXPECT_TRUE(held->second == bytes_of(value)) << name;
                }
            }
        }
    }
}

// The load's failures on the way, each of which leaves nothing on the device nor in the tree; a
// later load of the same folder succeeds.
TEST_F(DeviceLoad, AFailedLoadKeepsNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to shorten a file while it is mapped";
#endif
    struct Case {
        const char* name;
        const char* cut;    // the file shortened to half at its reader's first report, if any
        HostDeviceFault fault;  // when the device fails, if it does
        VoxCpmError::Kind kind;
        const char* message;
    };
    const auto shrank = "I/O error: the file shrank while it was read";
    const fs::path dir = folder("failing", {ModelFolderSize::Tiny, ModelFolderDtype::F32, 7, ModelFolderLayout::Original});
    for (const Case& c :
         {Case{"model file shrinks", "model.safetensors", {}, VoxCpmError::Kind::Io, shrank},
          Case{"audio-VAE file shrinks", "audiovae.safetensors", {}, VoxCpmError::Kind::Io, shrank},
          Case{"device fails on a weight", nullptr, [](const torch::Tensor&, int index) { return index == 3; },
               VoxCpmError::Kind::Other, "the device ran out of memory"},
          // The rotary tables, the only float32 values of a float16 tree, come after the files.
          Case{"device fails on a table", nullptr,
               [](const torch::Tensor& tensor, int) { return tensor.scalar_type() == c10::kFloat; },
               VoxCpmError::Kind::Other, "the device ran out of memory"}}) {
        SCOPED_TRACE(c.name);
        ProgressCallback progress;
        std::vector<char> whole;
        bool cut = false;
        if (c.cut) {
            std::ifstream in(dir / c.cut, std::ios::binary);
            whole.assign(std::istreambuf_iterator<char>(in), {});
            const bool vae = std::string(c.cut) == "audiovae.safetensors";
            // The main file's reports run up to 0.8836, the audio-VAE file's above it.
            progress = make_progress_callback([&, vae](float p) {
                if (cut || (vae && p <= 0.8836f)) return;
                fs::resize_file(dir / c.cut, whole.size() / 2);
                cut = true;
            });
        }
        HostDevice device;
        device.fault = c.fault;
        auto failed = VoxCpm2Wrapper::load_onto(dir, ComputeDevice::vulkan(c10::kHalf), device.factory(), progress);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "loading VoxCPM2 checkpoint from " + dir.string());
        EXPECT_EQ(failed.error().root().kind(), c.kind);
        EXPECT_TRUE(failed.error().root().message().starts_with(c.message)) << failed.error().root().message();
        ASSERT_TRUE(device.last);
        EXPECT_EQ(device.last.use_count(), 1) << "the device's load was dropped";
        device.last.reset();
        EXPECT_EQ(device.live.load(), 0) << "device memory kept after a failed load";

        if (c.cut) {
            ASSERT_TRUE(cut);
            std::ofstream out(dir / c.cut, std::ios::binary | std::ios::trunc);
            out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
        }
        device.fault = {};
        auto loaded = VoxCpm2Wrapper::load_onto(dir, ComputeDevice::vulkan(c10::kHalf), device.factory());
        ASSERT_TRUE(loaded) << loaded.error().root().message();
        EXPECT_GT(device.live.load(), 0);
    }
}

}  // namespace
}  // namespace tessalin
