// Builds the full-size model tree and reports build time and resident memory.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

#include <torch/torch.h>

#include "voxcpm2/model/voxcpm2_model.hpp"

namespace {

tessalin::VoxCpm2Config full_size_config() {
    tessalin::VoxCpm2Config config;
    auto& lm = config.lm_config;
    lm.bos_token_id = 1;
    lm.eos_token_id = 2;
    lm.hidden_size = 2048;
    lm.intermediate_size = 6144;
    lm.max_position_embeddings = 32768;
    lm.num_attention_heads = 16;
    lm.num_hidden_layers = 28;
    lm.num_key_value_heads = 4;
    lm.rms_norm_eps = 1e-5f;
    lm.rope_scaling = tessalin::RopeScalingConfig{"longrope", std::vector<float>(64, 1.0f),
                                                  std::vector<float>(64, 1.0f), 32768};
    lm.vocab_size = 73448;
    lm.scale_emb = 12.0f;
    lm.dim_model_base = 256.0f;
    lm.scale_depth = 1.4f;
    lm.rope_theta = 10000.0f;
    config.encoder_config.kv_channels = 128;
    config.dit_config.kv_channels = 128;
    return config;
}

// Resident memory of this process in bytes (0 when unknown).
std::uint64_t resident_bytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return counters.WorkingSetSize;
    return 0;
#else
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages_total = 0, pages_resident = 0;
    if (!(statm >> pages_total >> pages_resident)) return 0;
    return pages_resident * 4096;
#endif
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
    const auto config = full_size_config();
    const auto device = tessalin::ComputeDevice::cpu();
    const std::uint64_t before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto model = tessalin::VoxCpm2Model::build(config, device);
    const auto stop = std::chrono::steady_clock::now();
    const std::uint64_t after = resident_bytes();
    if (!model) {
        std::fprintf(stderr, "build failed: %s\n", model.error().message().c_str());
        return 1;
    }
    std::int64_t parameters = 0;
    for (const auto& item : (*model)->parameters()) parameters += item.numel();
    std::int64_t table_bytes = 0;
    for (const auto& item : (*model)->buffers()) table_bytes += item.numel() * item.element_size();

    std::printf("parameters:        %lld (%.1f MiB as %s)\n", static_cast<long long>(parameters),
                mib(static_cast<std::uint64_t>(parameters) * 2), device.name().c_str());
    std::printf("rotary tables:     %.1f MiB\n", mib(static_cast<std::uint64_t>(table_bytes)));
    std::printf("build time:        %.3f s\n", std::chrono::duration<double>(stop - start).count());
    std::printf("resident before:   %.1f MiB\n", mib(before));
    std::printf("resident after:    %.1f MiB (+%.1f MiB)\n", mib(after), mib(after - before));
    return 0;
}
