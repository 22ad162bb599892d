// Peak host memory of a load onto a device that keeps its weights in its own memory, against the
// CPU's load of the same realistic-size folder (the layout a released checkpoint ships). Each load
// runs in a process of its own (this program again, with the load's name), which reports its peak
// resident memory (VmHWM) before the load and after it. The device here is the host stand-in
// (tools/host_device.hpp): every value goes through one staging buffer of a fixed size, as a
// device's uploads do, and is only counted there. What the device load may take beyond the
// process itself is that buffer and what the load needs besides the weights (the tokenizer, the
// tree's shapes, the tensor tables of a file).
// Usage: device_load_memory_bench [cpu | device-f16 | device-f32 | idle]   (no argument: all, each
// in its own process)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "tools/host_device.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace {

using namespace tessalin;

constexpr std::size_t kStagingBytes = std::size_t{16} << 20;

// The process's peak resident memory in bytes, from /proc/self/status ("VmHWM: 1234 kB").
std::optional<std::uint64_t> peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1u << 30); }

int run_load(const std::string& mode) {
    const auto folder = bench::realistic_model_folder(ModelFolderLayout::Original);
    const auto before = peak_resident_bytes();
    std::optional<ComputeDevice> device;
    if (mode == "cpu") device = ComputeDevice::cpu();
    if (mode == "device-f16") device = ComputeDevice::vulkan(c10::kHalf);
    if (mode == "device-f32") device = ComputeDevice::vulkan(c10::kFloat);
    if (!device && mode != "idle") {
        std::fprintf(stderr, "unknown load %s\n", mode.c_str());
        return 2;
    }
    std::uint64_t weights = 0;
    HostDevice host(kStagingBytes, /*keep_values=*/false);
    if (device) {
        auto model = VoxCpm2Wrapper::load_onto(folder, *device, host.factory());
        if (!model) {
            std::fprintf(stderr, "%s: %s\n", model.error().message().c_str(), model.error().root().message().c_str());
            return 1;
        }
        weights = device->kind == DeviceKind::Cpu ? bench::parameter_bytes(model->model()) : host.last->taken;
    }
    const auto after = peak_resident_bytes();
    if (!before || !after) return 1;
    std::printf("%-10s peak resident before the load %.3f GiB, after it %.3f GiB", mode.c_str(), gib(*before), gib(*after));
    if (weights > 0 && device->kind == DeviceKind::Cpu) std::printf(" (the tree's parameters %.3f GiB)", gib(weights));
    if (weights > 0 && device->kind != DeviceKind::Cpu) std::printf(" (%.3f GiB through the staging buffer)", gib(weights));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::apply_isa_cap();
    if (argc > 1) return run_load(argv[1]);
    bench::realistic_model_folder(ModelFolderLayout::Original);  // written once, before any is measured
    std::printf("staging buffer %.0f MiB\n", static_cast<double>(kStagingBytes) / (1 << 20));
    for (const char* mode : {"idle", "cpu", "device-f16", "device-f32"}) {
        std::fflush(stdout);
        const std::string command = std::string("\"") + argv[0] + "\" " + mode;
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}
