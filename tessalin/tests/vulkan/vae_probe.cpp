// Decodes and encodes with the tiny folder's audio VAE on the software device and writes a digest
// of the output bits on standard output, one line for each: the test runs it under several
// LP_NUM_THREADS and compares the lines. Any message of the layers is written on standard error
// and makes the exit status 1.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <torch/types.h>

#include "config/config.hpp"
#include "tools/model_folder_writer.hpp"
#include "audiovae/vae.hpp"
#include "minicpm4/tree_module.hpp"
#include "vulkan/audiovae/vae.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/instance.hpp"
#include "vulkan/support/loader_notice.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

using namespace tessalin;
using namespace tessalin::vulkan;

namespace {

// Counts the layer messages the survey callback lets through. Any count above zero makes main exit
// 1, even when every step succeeded.
std::atomic<int> messages{0};

// Hashes the floats' raw bytes rather than their values, so two runs print the same line only if
// every output bit matches. The count is printed too, so a change in length also shows.
void print_digest(const char* what, const float* values, std::size_t count) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
    for (std::size_t i = 0; i < count * sizeof(float); ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    std::printf("%s: %zu values, %016llx\n", what, count, static_cast<unsigned long long>(hash));
}

// Writes the error message on standard error and gives the exit status 1, so main can return it in
// one step.
int fail(const VoxCpmError& error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
}

}  // namespace

int main() {
    // The notice about requested layers is dropped; every other message is counted and echoed.
    DeviceSurvey survey = survey_devices([](MessageSeverity, std::string_view message) {
        if (testing::is_requested_layers_notice(message)) return;
        ++messages;
        std::fprintf(stderr, "layer: %.*s\n", static_cast<int>(message.size()), message.data());
    });
    if (survey.failure) return fail(VoxCpmError::other(*survey.failure));
    const PhysicalDeviceInfo* software = nullptr;
    for (const PhysicalDeviceInfo& info : survey.devices)
        if (info.type == DeviceType::Cpu && !unusable_reason(info)) software = &info;
    if (!software) return std::fprintf(stderr, "no software Vulkan device\n"), 1;
    {
        auto device = Device::create(survey.instance, *software);
        if (!device) return fail(device.error());
        auto stream = CommandStream::create(*device);
        if (!stream) return fail(stream.error());
        const AudioVaeConfig config = VoxCpm2Config::from_json(model_folder_config_json(ModelFolderSize::Tiny))
                                          ->effective_audio_vae_config();
        // Seeding before the build fixes the parameters, so every child process decodes with the
        // same weights.
        torch::manual_seed(7);
        auto built = AudioVae::create(config, ComputeDevice{c10::kCPU, torch::kFloat32});
        if (!built) return fail(built.error());
        const std::shared_ptr<AudioVae> tree = *built;
        initialize_unloaded_parameters(*tree, [](const std::string&) { return false; });
        auto weights = upload_tree(**device, **stream, *tree, ElementType::F16);
        if (!weights) return fail(weights.error());
        auto vae = DeviceAudioVae::create(**stream, *tree, *weights);
        if (!vae) return fail(vae.error());
        // Seed 3 fixes both inputs: the 6-frame latents drawn first, then the 3840-sample
        // waveform.
        torch::manual_seed(3);
        auto samples = (*vae)->decode(**stream, torch::randn({1, 8, 6}));
        if (!samples) return fail(samples.error());
        print_digest("decode", samples->data(), samples->size());
        auto patches = (*vae)->encode(**stream, torch::randn({1, 1, 6 * 640}), 2);
        if (!patches) return fail(patches.error());
        print_digest("encode", patches->data_ptr<float>(), static_cast<std::size_t>(patches->numel()));
    }
    return messages == 0 ? 0 : 1;
}
