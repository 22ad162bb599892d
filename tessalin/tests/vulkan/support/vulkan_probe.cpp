// Runs the test shaders in a process of its own, for the tests that watch its output streams or
// run it under other settings. Every message of the layers goes to standard error, and makes the
// exit code 3.
//   vulkan_probe row-sums     the row sums of row_sums_input(), twice, as hex bits on standard output
//   vulkan_probe layer-error  a call the validation layer refuses, and a small chain; nothing on
//                             standard output

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/instance.hpp"
#include "vulkan/support/loader_notice.hpp"
#include "vulkan/support/row_sums_input.hpp"
#include "vulkan/test_shaders.hpp"

using namespace tessalin::vulkan;

namespace {

// Counts the layer messages other than the loader's notice. main turns a nonzero count into exit
// code 3, but only when the mode itself succeeded.
std::atomic<int> g_messages{0};

// Reports a failed step on standard error and gives exit code 2, which main passes on.
int fail(const char* what, const tessalin::VoxCpmError& error) {
    std::fprintf(stderr, "vulkan_probe: %s: %s\n", what, error.message().c_str());
    return 2;
}

struct Opened {
    std::shared_ptr<Device> device;
    std::unique_ptr<CommandStream> stream;
};

tessalin::Result<Opened> open_software_device() {
    // The callback writes each message to standard error, which keeps standard output for the
    // results that the watching tests compare.
    DeviceSurvey survey = survey_devices([](MessageSeverity, std::string_view message) {
        if (tessalin::vulkan::testing::is_requested_layers_notice(message)) return;
        ++g_messages;
        std::fprintf(stderr, "layer: %.*s\n", static_cast<int>(message.size()), message.data());
    });
    // The survey reports failure as a message string, wrapped here as an error.
    if (survey.failure) return std::unexpected(tessalin::VoxCpmError::other(*survey.failure));
    for (const PhysicalDeviceInfo& info : survey.devices) {
        // The first usable CPU-type device is opened. If creating its device or stream fails, the
        // function returns at once rather than trying another device.
        if (info.type != DeviceType::Cpu || unusable_reason(info)) continue;
        auto device = Device::create(survey.instance, info);
        if (!device) return std::unexpected(device.error());
        auto stream = CommandStream::create(*device);
        if (!stream) return std::unexpected(stream.error());
        return Opened{*device, std::move(*stream)};
    }
    return std::unexpected(tessalin::VoxCpmError::other("no software Vulkan device"));
}

int row_sums(Opened& opened) {
    using namespace tessalin::vulkan::testing;
    Device& device = *opened.device;
    CommandStream& stream = *opened.stream;
    const std::vector<float> input = row_sums_input();
    const std::uint64_t bytes = input.size() * sizeof(float);
    // The matrix goes up through an upload buffer, and the sums come back through a readback
    // buffer.
    auto matrix = device.allocate(bytes, MemoryKind::Device);
    auto staging = device.allocate(bytes, MemoryKind::Upload);
    auto sums = device.allocate(kRowSumsRows * sizeof(float), MemoryKind::Device);
    auto host = device.allocate(kRowSumsRows * sizeof(float), MemoryKind::Readback);
    // Any failed allocation ends the run with exit code 2.
    if (!matrix || !staging || !sums || !host) return fail("allocating", tessalin::VoxCpmError::other("no memory"));
    std::memcpy(staging->mapped(), input.data(), bytes);
    const std::uint32_t workgroup = 64;
    // Two bindings and 8 bytes of push constants, matching the two uint32 fields of push below;
    // the workgroup size of 64 is passed as the one specialization value.
    auto pipeline = device.pipeline(test_shaders::row_sums, {2, 8}, std::span<const std::uint32_t>(&workgroup, 1));
    if (!pipeline) return fail("making the pipeline", pipeline.error());
    struct {
        std::uint32_t rows, cols;
    } push{kRowSumsRows, kRowSumsCols};
    // The copy is recorded once, before the loop. The first run's wait completes it, and the
    // second run reads the same matrix already on the device.
    stream.copy(staging->view(), matrix->view());
    // Both runs use the same input and print one line each, so a test comparing the two lines sees
    // whether the sums come out the same.
    for (int run = 0; run < 2; ++run) {
        // Each run refills the sums buffer with fill's default value before the dispatch, so
        // neither run starts from the other's results.
        stream.fill(sums->view());
        stream.dispatch(**pipeline, {{matrix->view(), Access::Read}, {sums->view(), Access::Write}}, push,
                        {kRowSumsRows, 1, 1});
        stream.read_back(sums->view(), host->view());
        // The wait ends the batch, so host holds this run's sums when they are printed.
        if (auto waited = stream.wait(); !waited) return fail("running", waited.error());
        host->invalidate_for_host();
        const auto* bits = reinterpret_cast<const std::uint32_t*>(host->mapped());
        // Each sum is printed as its raw 32-bit pattern in 8 hex digits, separated by spaces, with
        // a newline after the 24th; equal lines mean bit-equal sums.
        for (std::uint32_t r = 0; r < kRowSumsRows; ++r) std::printf("%08x%c", bits[r], r + 1 < kRowSumsRows ? ' ' : '\n');
    }
    return 0;
}

int layer_error(Opened& opened) {
    Device& device = *opened.device;
    // A buffer of no bytes: the layer refuses it (VUID-VkBufferCreateInfo-size-00912).
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // Whatever the call returns, any buffer it did create is destroyed. The layer's message
    // reaches standard error through the survey's callback and raises g_messages.
    if (device.functions().vkCreateBuffer(device.handle(), &info, nullptr, &buffer) == VK_SUCCESS && buffer != VK_NULL_HANDLE)
        device.functions().vkDestroyBuffer(device.handle(), buffer, nullptr);
    // And ordinary work, so that the driver's own output would show too.
    auto values = device.allocate(256, MemoryKind::Device);
    auto host = device.allocate(256, MemoryKind::Readback);
    if (!values || !host) return fail("allocating", tessalin::VoxCpmError::other("no memory"));
    const std::uint32_t workgroup = 64;
    // The axpy shader with two bindings and an 8-byte push of count and alpha, laid out as
    // AxpyPush lays them.
    auto pipeline = device.pipeline(test_shaders::axpy, {2, 8}, std::span<const std::uint32_t>(&workgroup, 1));
    if (!pipeline) return fail("making the pipeline", pipeline.error());
    struct {
        std::uint32_t count;
        float alpha;
    } push{64, 2.0f};
    opened.stream->fill(values->view(), 0x3f800000u);
    opened.stream->dispatch(**pipeline, {{values->view(), Access::Read}, {values->view(), Access::ReadWrite}}, push,
                            {1, 1, 1});
    opened.stream->read_back(values->view(), host->view());
    // Nothing is read from host or printed in this mode: standard output stays empty.
    if (auto waited = opened.stream->wait(); !waited) return fail("running", waited.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vulkan_probe row-sums|layer-error\n");
        return 1;
    }
    // Stays 1 when the mode is unknown.
    int code = 1;
    {
        // The enclosing scope destroys the stream and device before the message count is read, so
        // messages sent while they are destroyed count too.
        auto opened = open_software_device();
        if (!opened) return fail("opening the device", opened.error());
        const std::string_view mode = argv[1];
        if (mode == "row-sums") code = row_sums(*opened);
        else if (mode == "layer-error") code = layer_error(*opened);
        else std::fprintf(stderr, "vulkan_probe: unknown mode %s\n", argv[1]);
    }
    // Exit codes: 1 for usage or an unknown mode, 2 for a failed step, 3 for a successful run the
    // layers reported on, and 0 otherwise.
    if (code == 0 && g_messages > 0) return 3;
    return code;
}
