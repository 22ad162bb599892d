// vae_device_bench: the audio VAE on a Vulkan device, on the default (realistic) configuration
// (latent 64, decoder 2048 channels with rates 8,6,5,2,2,2, encoder 128 with rates 2,5,8,8,
// depthwise, sample-rate conditioning) with random weights: the decode of 8 s of audio (200 latent
// frames) and the encode of a 5 s clip at 16 kHz. For each call: its time, its dispatches,
// submissions, waits and bytes moved, its FLOPs per latent frame, and the device time of each
// kind of kernel (where the queue has timestamps); beside the floors measured in the same run:
// the FLOPs at the rate of the VAE's own point-wise product, and the dispatches at the cost of a
// dispatch in a chain. On llvmpipe the figures say how the path runs there, nothing of a GPU.
//
// Usage: vae_device_bench [latent frames, default 200] [clip seconds, default 5]
//                         [tiny | medium | realistic, the configuration, default realistic]
// SONAREL_DEVICE chooses the device as for the server (unset: the best Vulkan device, a software
// one included); SONAREL_DTYPE=float32 runs f32 weights.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "audiovae/vae.hpp"
#include "minicpm4/tree_module.hpp"
#include "platform/environment.hpp"
#include "support/model_flops.hpp"
#include "tools/model_folder_writer.hpp"
#include "vulkan/audiovae/vae.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/support/bench_checks.hpp"
#include "vulkan/support/bench_device.hpp"
#include "vulkan/support/dispatch_costs.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

using namespace tessalin;
using namespace tessalin::vulkan;
using namespace tessalin::vulkan::bench;

namespace {

// The best of `runs` timings of `call`, after one run that makes the pipelines and the buffers;
// the counters and kernel times of the last run.
struct Measured {
    double seconds = 1e30;
    StreamCounters counters;
    std::map<std::string, double> kernel_ns;  // device time by pipeline
};

template <class Call>
Measured measure(CommandStream& stream, int runs, const Call& call) {
    call();
    Measured m;
    for (int i = 0; i < runs; ++i) {
        stream.reset_counters();
        stream.set_timing(stream.device().limits().timestamps);
        const double start = now_seconds();
        call();
        m.seconds = std::min(m.seconds, now_seconds() - start);
        stream.set_timing(false);
        m.counters = stream.counters();
        m.kernel_ns.clear();
        for (const DispatchTiming& t : stream.take_timings()) m.kernel_ns[std::string(t.name)] += t.nanoseconds;
    }
    return m;
}

// FLOPs per second of the VAE's largest point-wise product (2048 x 2048 over 1600 frames), and
// the cost of one more dispatch in a chain.
struct Floors {
    double product_rate = 0.0;
    double dispatch_seconds = 0.0;
};

Floors measure_floors(CommandStream& stream, ElementType type) {
    Device& device = stream.device();
    const auto buffer = [&](std::uint64_t bytes) {
        DeviceBuffer b = check(device.allocate(bytes, MemoryKind::Device), "allocating");
        stream.fill(b.view(), type == ElementType::F16 ? 0x2C002C00u : 0x3D800000u);
        return b;
    };
    const auto product = [&](std::uint32_t rows, std::uint32_t width) {
        const DeviceBuffer w = buffer(std::uint64_t{width} * width * element_bytes(type));
        const DeviceBuffer x = buffer(std::uint64_t{rows} * width * 4);
        const DeviceBuffer y = buffer(std::uint64_t{rows} * width * 4);
        const WeightMatrix matrix{{{w.view(), 0, width}}, width, width, type};
        LinearInput input;
        input.x = Activations::packed(x.view(), rows, width);
        LinearOutput output;
        output.y = Activations::packed(y.view(), rows, width);
        return measure(stream, 3, [&] {
                   record_linear(stream, matrix, input, output);
                   check(stream.wait(), "running a product");
               }).seconds;
    };
    Floors floors;
    floors.product_rate = 2.0 * 1600 * 2048 * 2048 / product(1600, 2048);
    floors.dispatch_seconds = check(measure_dispatch_costs(stream), "measuring a dispatch").chained_dispatch_ns * 1e-9;
    return floors;
}

void report(const char* what, const Measured& m, double flops, double per, const char* unit, const Floors& floors) {
    const StreamCounters& c = m.counters;
    std::printf("%s: %.3f s; %llu dispatches (%.2f per %s), %llu submissions, %llu waits, %.2f MB up, %.2f MB back, "
                "%.1f MB of weights read\n",
                what, m.seconds, static_cast<unsigned long long>(c.dispatches), c.dispatches / per, unit,
                static_cast<unsigned long long>(c.submissions), static_cast<unsigned long long>(c.waits),
                c.bytes_uploaded * 1e-6, c.bytes_read_back * 1e-6, c.weight_bytes_read * 1e-6);
    std::printf("  %.1f MFLOP per %s, %.1f GFLOP/s; floors: the FLOPs at the product's rate %.3f s, the dispatches "
                "at a chained dispatch's cost %.3f s\n",
                flops / per * 1e-6, unit, flops / m.seconds * 1e-9, flops / floors.product_rate,
                c.dispatches * floors.dispatch_seconds);
    double total = 0.0;
    for (const auto& [name, ns] : m.kernel_ns) total += ns;
    for (const auto& [name, ns] : m.kernel_ns)
        std::printf("    %-28s %8.1f ms on the device (%4.1f%%)\n", name.c_str(), ns * 1e-6, 100.0 * ns / total);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t frames = argc > 1 ? std::atoll(argv[1]) : 200;
    const double clip_seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const std::shared_ptr<Device> device = check(open_bench_device(), "opening the Vulkan device");
    const ElementType type = platform::environment_text("SONAREL_DTYPE") == "float32" ? ElementType::F32
                                                                                       : ElementType::F16;
    std::printf("%s; weights %s\n", device_and_cores_line(device->info()).c_str(),
                type == ElementType::F16 ? "f16" : "f32");
    const std::unique_ptr<CommandStream> stream = check(CommandStream::create(device), "making the command stream");

    ModelFolderSize size = ModelFolderSize::Realistic;
    if (argc > 3 && !parse_model_folder_size(argv[3], size)) fail("the configuration is tiny, medium or realistic");
    const auto model_config = VoxCpm2Config::from_json(model_folder_config_json(size));
    if (!model_config) fail("reading the configuration");
    const AudioVaeConfig config = model_config->effective_audio_vae_config();
    const std::uint64_t patch_size = model_config->patch_size;
    torch::manual_seed(7);
    const std::shared_ptr<AudioVae> tree =
        check(AudioVae::create(config, ComputeDevice{c10::kCPU, torch::kFloat32}), "building the VAE");
    initialize_unloaded_parameters(*tree, [](const std::string&) { return false; });
    DeviceWeights weights = check(upload_tree(*device, *stream, *tree, type), "uploading the VAE");
    const std::uint64_t uploaded = weights.bytes();
    const std::uint64_t allocated = device->allocated_bytes();
    const std::unique_ptr<DeviceAudioVae> vae =
        check(DeviceAudioVae::create(*stream, *tree, weights), "preparing the VAE");
    std::printf("weights on the device: %.1f MB uploaded; once prepared %.1f MB of them kept and %.1f MB derived "
                "(rearranged products); device memory %.1f -> %.1f MB\n",
                uploaded * 1e-6, weights.bytes() * 1e-6, vae->derived_weight_bytes() * 1e-6, allocated * 1e-6,
                device->allocated_bytes() * 1e-6);

    const Floors floors = measure_floors(*stream, type);
    std::printf("floors: point-wise product 2048 x 2048 over 1600 rows %.1f GFLOP/s, a dispatch in a chain %.1f us\n\n",
                floors.product_rate * 1e-9, floors.dispatch_seconds * 1e6);

    c10::InferenceMode inference;
    const torch::Tensor latents = torch::randn({1, static_cast<std::int64_t>(config.latent_dim), frames});
    std::int64_t per_frame = 1;
    for (const std::uint64_t rate : config.decoder_rates) per_frame *= static_cast<std::int64_t>(rate);
    const double audio_seconds = static_cast<double>(frames * per_frame) / static_cast<double>(config.out_sample_rate);
    const Measured decoded = measure(*stream, 3, [&] { check(vae->decode(*stream, latents), "decoding"); });
    const std::string decode_title = "decode of " + std::to_string(frames) + " frames (" +
                                     std::to_string(audio_seconds).substr(0, 4) + " s of audio)";
    report(decode_title.c_str(), decoded, tessalin::bench::audio_vae_decode_flops(config, frames), static_cast<double>(frames),
           "latent frame", floors);
    std::printf("  real-time factor %.3f\n\n", decoded.seconds / audio_seconds);

    const auto chunk = static_cast<std::int64_t>(vae->encoder_hop() * patch_size);
    const auto samples = static_cast<std::int64_t>(clip_seconds * static_cast<double>(config.sample_rate)) / chunk * chunk;
    const torch::Tensor clip = torch::randn({1, 1, samples}) * 0.3;
    const Measured encoded = measure(*stream, 3, [&] { check(vae->encode(*stream, clip, patch_size), "encoding"); });
    const std::string encode_title = "encode of a " + std::to_string(clip_seconds).substr(0, 4) + " s clip";
    report(encode_title.c_str(), encoded, tessalin::bench::audio_vae_encode_flops(config, samples),
           static_cast<double>(samples) / static_cast<double>(vae->encoder_hop()), "latent frame", floors);
    std::printf("  real-time factor %.3f\n", encoded.seconds / clip_seconds);
    return 0;
}
