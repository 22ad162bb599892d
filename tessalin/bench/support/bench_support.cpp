/*
 * Times callables, measures read bandwidth, counts parameter bytes, applies the instruction-set
 * cap, prints a machine summary line and makes sure a realistic-size model folder exists on disk.
 * The three timing helpers all rest on seconds_of and a steady clock, and read_bandwidth is built
 * on best_seconds. apply_isa_cap exits with status 2 when the cap setting holds an error, and
 * realistic_model_folder exits with status 1 when writing fails, so their callers never see either
 * error.
 */
#include "support/bench_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

#include "platform/cpu_features.hpp"
#include "kernels/isa_cap.hpp"
#include "kernels/kernel_isa.hpp"
#include "kernels/library_isa_cap.hpp"
#include "tools/model_folder_writer.hpp"

namespace tessalin::bench {

double seconds_of(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_seconds(const std::function<void()>& body, int warmup, int runs) {
    for (int i = 0; i < warmup; ++i) body();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds_of(body));
    std::sort(times.begin(), times.end());
    // After sorting, index size/2 is the middle time for an odd count, e.g. index 7 of 15; for an
    // even count such as 4 it is index 2, the upper of the two middle times.
    return times[times.size() / 2];
}

double best_seconds(const std::function<void()>& body, int runs) {
    // One untimed call first, so that first-touch costs stay out of the minimum.
    body();
    // Any real timing replaces this sentinel; with runs of zero it is what gets returned.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(body));
    return best;
}

double read_bandwidth() {
    c10::InferenceMode inference;
    // 2^28 floats of 4 bytes each make 1 GiB.
    const torch::Tensor buffer = torch::ones({std::int64_t{1} << 28}, torch::kFloat32);
    // item() waits for the sum to finish, so each timing covers the whole pass over the buffer.
    const double best = best_seconds([&] { (void)buffer.sum().item<float>(); }, 8);
    return static_cast<double>(buffer.numel() * 4) / best;
}

std::uint64_t parameter_bytes(const torch::nn::Module& module) {
    std::uint64_t bytes = 0;
    for (const auto& p : module.parameters()) bytes += static_cast<std::uint64_t>(p.numel() * p.element_size());
    return bytes;
}

void apply_isa_cap() {
    const auto& cap = kernels::process_isa_cap();
    if (!cap.setting) {
        std::fprintf(stderr, "%s\n", cap.setting.error().message().c_str());
        std::exit(2);
    }
    kernels::apply_isa_cap_to_libraries();
}

void print_machine_line(double bandwidth) {
    const kernels::KernelIsa isa = kernels::best_isa();
    const kernels::KernelIsa machine = kernels::machine_isa();
    // When the capped level differs from the processor's, the last three %s print e.g. " (capped;
    // processor avx512_bf16)"; otherwise all three are empty.
    std::printf("cores %u, libtorch threads %d, instruction set %s%s%s%s, read bandwidth %.1f GB/s (sum over 1 GiB)\n",
                std::thread::hardware_concurrency(), torch::get_num_threads(), std::string(kernels::isa_name(isa)).c_str(),
                isa == machine ? "" : " (capped; processor ", isa == machine ? "" : std::string(kernels::isa_name(machine)).c_str(),
                isa == machine ? "" : ")", bandwidth / 1e9);
}

std::filesystem::path realistic_model_folder(ModelFolderLayout layout) {
    const bool original = layout == ModelFolderLayout::Original;
    const auto folder = std::filesystem::temp_directory_path() / "sonarel-bench" /
                        (original ? "model-realistic-bf16-original" : "model-realistic-bf16-fused");
    // The original layout counts as complete only with both files; the fused one needs only
    // model.safetensors.
    const bool complete = std::filesystem::exists(folder / "model.safetensors") &&
                          (!original || std::filesystem::exists(folder / "audiovae.safetensors"));
    if (!complete) {
        std::printf("writing the realistic-size model folder to %s ...\n", folder.string().c_str());
        auto written = write_model_folder(folder, {ModelFolderSize::Realistic, ModelFolderDtype::BF16, 1, layout});
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().message().c_str());
            std::exit(1);
        }
    }
    return folder;
}

}  // namespace tessalin::bench
