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

#include <torch/types.h>

#include "voxcpm2/model/voxcpm2_model.hpp"

#include "../../tests/tree/tree_configs.hpp"

namespace {

using tessalin::tree_test::full_size_config;

// Resident memory of this process in bytes (0 when unknown).
std::uint64_t resident_bytes() {
#ifdef _WIN32
    // On Windows, resident memory is the process working set.
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return counters.WorkingSetSize;
    return 0;
#else
    // On other systems, the second field of /proc/self/statm is the resident page count.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages_total = 0, pages_resident = 0;
    if (!(statm >> pages_total >> pages_resident)) return 0;
    // Pages are counted as 4096 bytes each.
    return pages_resident * 4096;
#endif
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main() {
    const auto config = full_size_config();
    const auto device = tessalin::ComputeDevice::cpu();
    // The two readings bracket only the build, so the difference is the memory the build itself
    // added.
    const std::uint64_t before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto model = tessalin::VoxCpm2Model::build(config, device);
    const auto stop = std::chrono::steady_clock::now();
    const std::uint64_t after = resident_bytes();
    // The result is checked only after the timing and the second reading, so a failed build is
    // still measured before the program reports it.
    if (!model) {
        std::fprintf(stderr, "build failed: %s\n", model.error().message().c_str());
        return 1;
    }
    std::int64_t parameters = 0;
    for (const auto& item : (*model)->parameters()) parameters += item.numel();
    std::int64_t table_bytes = 0;
    // Buffers are summed in bytes and reported as the rotary tables, apart from the parameters.
    for (const auto& item : (*model)->buffers()) table_bytes += item.numel() * item.element_size();

    std::printf("parameters:        %lld (%.1f MiB as %s)\n", static_cast<long long>(parameters),
                mib(static_cast<std::uint64_t>(parameters) * 2), device.name().c_str());
    std::printf("rotary tables:     %.1f MiB\n", mib(static_cast<std::uint64_t>(table_bytes)));
    std::printf("build time:        %.3f s\n", std::chrono::duration<double>(stop - start).count());
    std::printf("resident before:   %.1f MiB\n", mib(before));
    std::printf("resident after:    %.1f MiB (+%.1f MiB)\n", mib(after), mib(after - before));
    return 0;
}
