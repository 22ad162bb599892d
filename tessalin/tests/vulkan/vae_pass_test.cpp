// The audio VAE on the device against the CPU's AudioVae::decode and AudioVae::encode in f32:
// the tiny and medium folders' configurations and the VAE tests' own, depthwise and dense units,
// with and without the sample-rate conditioning and the noise block, one frame and several
// hundred, at a binding limit that splits the activations, in f16 (stated in dB), the same bits
// twice and on any device thread count, and a device that runs out of memory.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "config/config.hpp"
#include "tools/model_folder_writer.hpp"
#include "support/child_process.hpp"
#include "vae/vae_fixtures.hpp"
#include "vulkan/audiovae/vae.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/vae_values.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {
namespace {

using vae_test::make_vae;
using vae_values::close;
using vae_values::values_of;

AudioVaeConfig folder_config(ModelFolderSize size) {
    auto config = VoxCpm2Config::from_json(model_folder_config_json(size));
    EXPECT_TRUE(config.has_value());
    return config->effective_audio_vae_config();
}

std::uint64_t folder_patch_size(ModelFolderSize size) {
    return VoxCpm2Config::from_json(model_folder_config_json(size))->patch_size;
}

// The signal-to-error ratio of `actual` against `expected`, in dB.
double snr_db(const std::vector<float>& actual, const std::vector<float>& expected) {
    double signal = 0.0;
    double error = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        signal += double{expected[i]} * expected[i];
        error += (double{actual[i]} - expected[i]) * (double{actual[i]} - expected[i]);
    }
    return 10.0 * std::log10(signal / std::max(error, 1e-300));
}

// The CPU's patches of a waveform, as prompt_audio.cpp cuts them: [n, P, F].
torch::Tensor cpu_patches(const AudioVae& vae, const torch::Tensor& waveform, std::uint64_t patch_size) {
    const auto p = static_cast<std::int64_t>(patch_size);
    const std::int64_t chunk = static_cast<std::int64_t>(vae.encoder_hop()) * p;
    const std::int64_t length = waveform.size(2);
    const torch::Tensor filled = torch::constant_pad_nd(waveform, {0, (chunk - length % chunk) % chunk});
    const torch::Tensor latents = vae.encode(filled);  // [1, F, T]
    return latents.reshape({latents.size(1), latents.size(2) / p, p}).transpose(0, 1).transpose(1, 2).contiguous();
}

// A CPU-built VAE put on a test device.
struct OnDevice {
    std::unique_ptr<CommandStream> stream;
    DeviceWeights weights;
    std::unique_ptr<DeviceAudioVae> vae;

    OnDevice(const std::shared_ptr<Device>& device, const AudioVae& tree, ElementType type)
        : stream(testing::make_stream(device)) {
        auto uploaded = upload_tree(*device, *stream, tree, type);
        EXPECT_TRUE(uploaded.has_value()) << uploaded.error().message();
        if (!uploaded) return;
        weights = std::move(*uploaded);
        auto made = DeviceAudioVae::create(*stream, tree, weights);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        if (made) vae = std::move(*made);
    }

    std::vector<float> decode(const torch::Tensor& latents) {
        auto samples = vae->decode(*stream, latents);
        EXPECT_TRUE(samples.has_value()) << samples.error().message();
        return samples ? *samples : std::vector<float>{};
    }
    torch::Tensor encode(const torch::Tensor& waveform, std::uint64_t patch_size) {
        auto patches = vae->encode(*stream, waveform, patch_size);
        EXPECT_TRUE(patches.has_value()) << patches.error().message();
        return patches ? *patches : torch::Tensor();
    }
};

std::vector<float> cpu_decode(const AudioVae& vae, const torch::Tensor& latents) {
    auto samples = vae.decode(latents);
    EXPECT_TRUE(samples.has_value()) << samples.error().message();
    return samples ? *samples : std::vector<float>{};
}

struct Case {
    const char* title;
    AudioVaeConfig config;
    std::int64_t frames;    // latent frames decoded
    std::int64_t samples;   // samples encoded
    std::uint64_t patch_size = 2;
};

AudioVaeConfig with(AudioVaeConfig config, bool depthwise, bool conditioned, bool noise) {
    config.depthwise = depthwise;
    if (!conditioned) config.sr_bin_boundaries.reset();
    config.use_noise_block = noise;
    return config;
}

// Lengths chosen for llvmpipe, where a product of a few channels over many rows is slow: the
// several hundred frames go through the VAE tests' small configuration.
std::vector<Case> cases() {
    const AudioVaeConfig tiny = folder_config(ModelFolderSize::Tiny);
    const AudioVaeConfig medium = folder_config(ModelFolderSize::Medium);
    const AudioVaeConfig small = vae_test::tiny_config();  // rates 3, 2 and 2, 3
    const std::uint64_t tiny_patch = folder_patch_size(ModelFolderSize::Tiny);
    const std::uint64_t medium_patch = folder_patch_size(ModelFolderSize::Medium);
    return {
        {"tiny folder, one frame", tiny, 1, 1, tiny_patch},
        {"tiny folder", tiny, 6, 6 * 640, tiny_patch},
        {"medium folder", medium, 8, 8 * 640, medium_patch},
        {"small, unconditioned, several hundred frames", with(small, true, false, false), 400, 2400, 2},
        {"small, dense units, several hundred frames", with(small, false, true, false), 300, 1800, 2},
        {"small, dense units, unconditioned, one frame", with(small, false, false, false), 1, 5, 1},
        {"small, noise blocks", with(small, true, true, true), 40, 240, 2},
    };
}

class VaeOnTheDevice : public ::testing::Test {
protected:
    std::shared_ptr<Device> device_ = testing::test_device();
};

TEST_F(VaeOnTheDevice, DecodesAsTheCpuDoesInF32) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.title);
        const auto vae = make_vae(c.config);
        OnDevice gpu(device_, *vae, ElementType::F32);
        ASSERT_TRUE(gpu.vae);
        const torch::Tensor latents = torch::randn({1, static_cast<std::int64_t>(c.config.latent_dim), c.frames});
        // Both draw the noise blocks' noise from the same generator state.
        torch::manual_seed(5);
        const std::vector<float> expected = cpu_decode(*vae, latents);
        torch::manual_seed(5);
        const std::vector<float> actual = gpu.decode(latents);
        EXPECT_TRUE(close(actual, expected, 5e-6));
    }
}

TEST_F(VaeOnTheDevice, EncodesAsTheCpuDoesInF32) {
    for (const Case& c : cases()) {
        if (c.config.use_noise_block) continue;  // the encoder has none
        SCOPED_TRACE(c.title);
        const auto vae = make_vae(c.config);
        OnDevice gpu(device_, *vae, ElementType::F32);
        ASSERT_TRUE(gpu.vae);
        const torch::Tensor waveform = torch::randn({1, 1, c.samples}) * 0.3;
        const torch::Tensor expected = cpu_patches(*vae, waveform, c.patch_size);
        const torch::Tensor actual = gpu.encode(waveform, c.patch_size);
        ASSERT_EQ(actual.sizes(), expected.sizes());
        EXPECT_TRUE(close(values_of(actual), values_of(expected), 5e-6));
    }
}

TEST_F(VaeOnTheDevice, DecodesNoFramesToNoSamples) {
    const auto vae = make_vae(vae_test::tiny_config());
    OnDevice gpu(device_, *vae, ElementType::F32);
    ASSERT_TRUE(gpu.vae);
    EXPECT_TRUE(gpu.decode(torch::zeros({1, 6, 0})).empty());
}

TEST_F(VaeOnTheDevice, DrawsFreshNoiseForEveryCall) {
    const auto vae = make_vae(with(vae_test::tiny_config(), true, true, true));
    OnDevice gpu(device_, *vae, ElementType::F32);
    ASSERT_TRUE(gpu.vae);
    const torch::Tensor latents = torch::randn({1, 6, 9});
    const std::vector<float> first = gpu.decode(latents);
    const std::vector<float> second = gpu.decode(latents);
    ASSERT_EQ(first.size(), 9u * 6u);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_TRUE(std::ranges::all_of(second, [](float v) { return std::isfinite(v) && std::abs(v) <= 1.0f; }));
    EXPECT_NE(first, second);
}

TEST_F(VaeOnTheDevice, GivesTheSameBitsTwice) {
    const AudioVaeConfig config = folder_config(ModelFolderSize::Tiny);
    const auto vae = make_vae(config);
    OnDevice gpu(device_, *vae, ElementType::F16);
    ASSERT_TRUE(gpu.vae);
    const torch::Tensor latents = torch::randn({1, 8, 6});
    const std::vector<float> first = gpu.decode(latents);
    const std::vector<float> second = gpu.decode(latents);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    const torch::Tensor waveform = torch::randn({1, 1, 6 * 640});
    EXPECT_TRUE(torch::equal(gpu.encode(waveform, 2), gpu.encode(waveform, 2)));
}

// f16 weights against the f32 CPU, on the medium folder's VAE: the device rounds every weight to
// f16 and keeps f32 activations.
TEST_F(VaeOnTheDevice, StaysCloseWithF16Weights) {
    const AudioVaeConfig config = folder_config(ModelFolderSize::Medium);
    const auto vae = make_vae(config);
    OnDevice gpu(device_, *vae, ElementType::F16);
    ASSERT_TRUE(gpu.vae);
    const torch::Tensor latents = torch::randn({1, 64, 6});
    const std::vector<float> samples = gpu.decode(latents);
    const std::vector<float> expected = cpu_decode(*vae, latents);
    ASSERT_EQ(samples.size(), expected.size());
    EXPECT_TRUE(std::ranges::all_of(samples, [](float v) { return std::isfinite(v); }));
    const double decode_db = snr_db(samples, expected);
    const torch::Tensor waveform = torch::randn({1, 1, 8 * 640}) * 0.3;
    const std::vector<float> patches = values_of(gpu.encode(waveform, 4));
    const double encode_db = snr_db(patches, values_of(cpu_patches(*vae, waveform, 4)));
    std::printf("f16 weights against the f32 CPU: decode %.1f dB, encode %.1f dB\n", decode_db, encode_db);
    EXPECT_GT(decode_db, 50.0);
    EXPECT_GT(encode_db, 50.0);
}

// Once prepared, the stored parameters a rearranged weight replaces (and the log-variance head,
// never run) are freed: the weights kept and derived hold each weight's values once, the
// up-sampling biases repeated per phase aside.
TEST_F(VaeOnTheDevice, HoldsEachWeightOnce) {
    for (const Case& c : {Case{"depthwise units", folder_config(ModelFolderSize::Tiny), 1, 1},
                          Case{"dense units", with(vae_test::tiny_config(), false, true, false), 1, 1}}) {
        SCOPED_TRACE(c.title);
        const auto vae = make_vae(c.config);
        const auto stream = testing::make_stream(device_);
        auto uploaded = upload_tree(*device_, *stream, *vae, ElementType::F16);
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
        DeviceWeights& weights = *uploaded;
        const std::uint64_t stored = weights.bytes();
        auto made = DeviceAudioVae::create(*stream, *vae, weights);
        ASSERT_TRUE(made.has_value()) << made.error().message();

        std::uint64_t repeated = 0;
        for (std::size_t i = 0; i < vae->decoder->blocks->size(); ++i) {
            const CausalDecoderBlock& block = vae->decoder->block(i);
            EXPECT_FALSE(weights.contains(block.up->conv->weight));
            EXPECT_TRUE(weights.contains(block.res1->conv2->conv->weight));
            repeated += static_cast<std::uint64_t>((block.up->conv->stride - 1) * block.up->conv->bias.numel() * 2);
        }
        const CausalConv1d& logvar = *vae->encoder->fc_logvar;
        const auto logvar_bytes =
            static_cast<std::uint64_t>((logvar.conv->weight.numel() + logvar.conv->bias.numel()) * 2);
        EXPECT_FALSE(weights.contains(logvar.conv->weight));
        EXPECT_EQ(weights.bytes() + (*made)->derived_weight_bytes(), stored - logvar_bytes + repeated);
        // What is left is all the passes read.
        std::uint64_t hop = 1;
        for (const std::uint64_t rate : c.config.decoder_rates) hop *= rate;
        auto samples = (*made)->decode(*stream, torch::randn({1, static_cast<std::int64_t>(c.config.latent_dim), 2}));
        ASSERT_TRUE(samples.has_value()) << samples.error().message();
        EXPECT_EQ(samples->size(), 2 * hop);
    }
}

// A binding of at most 64 KiB: every stage's activation is bound a range of rows at a time.
TEST(VaeAtTheBindingLimit, SplitsItsWorkAndAgreesWithTheCpu) {
    DeviceOptions options;
    options.binding_range_cap = 64 * 1024;
    const auto capped = testing::make_test_device(options);
    for (const Case& c : {Case{"tiny folder", folder_config(ModelFolderSize::Tiny), 6, 6 * 640,
                               folder_patch_size(ModelFolderSize::Tiny)},
                          Case{"small, dense units", with(vae_test::tiny_config(), false, true, false), 2000, 12000, 2}}) {
        SCOPED_TRACE(c.title);
        const auto vae = make_vae(c.config);
        OnDevice gpu(capped, *vae, ElementType::F32);
        ASSERT_TRUE(gpu.vae);
        const torch::Tensor latents = torch::randn({1, static_cast<std::int64_t>(c.config.latent_dim), c.frames});
        EXPECT_TRUE(close(gpu.decode(latents), cpu_decode(*vae, latents), 5e-6));
        const torch::Tensor waveform = torch::randn({1, 1, c.samples}) * 0.3;
        EXPECT_TRUE(close(values_of(gpu.encode(waveform, c.patch_size)),
                          values_of(cpu_patches(*vae, waveform, c.patch_size)), 5e-6));
    }
}

TEST(VaeOnAnyTeam, GivesTheSameBitsWhateverTheDeviceThreads) {
    std::string first;
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        const auto run =
            ::tessalin::testing::run_child(VAE_PROBE, {.environment = {std::string("LP_NUM_THREADS=") + threads}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
        if (first.empty())
            first = run.out;
        else
            EXPECT_EQ(run.out, first);
    }
}

TEST(VaeOutOfDeviceMemory, FailsTheCallAndLeavesNothingAllocated) {
    const std::uint64_t before = device_memory_in_use();
    const auto vae = make_vae(folder_config(ModelFolderSize::Tiny));
    // Room for the weights and what the passes derive from them, not for a long decode's buffers.
    std::uint64_t prepared = 0;
    {
        const auto fresh = testing::make_test_device({});
        OnDevice gpu(fresh, *vae, ElementType::F16);
        ASSERT_TRUE(gpu.vae);
        prepared = fresh->allocated_bytes();
    }
    {
        DeviceOptions options;
        options.memory_cap = prepared;
        const auto capped = testing::make_test_device(options);
        OnDevice gpu(capped, *vae, ElementType::F16);
        ASSERT_TRUE(gpu.vae);
        auto samples = gpu.vae->decode(*gpu.stream, torch::randn({1, 8, 2000}));
        ASSERT_FALSE(samples.has_value());
        EXPECT_NE(samples.error().message().find("VK_ERROR_OUT_OF_DEVICE_MEMORY"), std::string::npos)
            << samples.error().message();
        // A shorter call still runs on the same objects.
        EXPECT_EQ(gpu.decode(torch::randn({1, 8, 1})).size(), 1920u);
    }
    EXPECT_EQ(device_memory_in_use(), before);
}

}  // namespace
}  // namespace tessalin::vulkan
