// Runs linear products of each kernel on the software device and writes a digest of their
// output bits on standard output, one line per product: the test runs it under several
// LP_NUM_THREADS and compares the lines. Any message of the layers is written on standard error
// and makes the exit status 1.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "vulkan/kernels/linear.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/instance.hpp"
#include "vulkan/support/loader_notice.hpp"
#include "weights/float16.hpp"

using namespace tessalin;
using namespace tessalin::vulkan;

namespace {

// Layer messages reported through the survey callback; any nonzero count makes the exit status 1.
std::atomic<int> messages{0};

// Values in [-1, 1) from a fixed sequence.
std::vector<float> values(std::size_t count, std::uint32_t seed) {
    std::vector<float> out(count);
    std::uint32_t state = seed;
    // A linear congruential step per value, so each seed always yields the same sequence.
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        // `state >> 8` keeps the top 24 bits; dividing by 2^23 maps them to [0, 2), and
        // subtracting 1 gives [-1, 1).
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return out;
}

// Returns an empty buffer if any allocation or the wait fails; callers test for that with `!`.
DeviceBuffer upload(CommandStream& stream, const void* data, std::uint64_t bytes) {
    auto staging = stream.device().allocate(bytes, MemoryKind::Upload);
    auto buffer = stream.device().allocate(bytes, MemoryKind::Device);
    if (!staging || !buffer) return {};
    std::memcpy(staging->mapped(), data, bytes);
    stream.copy(staging->view(), buffer->view());
    // Waits so that the copy has finished before the staging buffer is released on return.
    if (!stream.wait()) return {};
    return std::move(*buffer);
}

// The FNV-1a digest of `rows` x `out` outputs of a product of `in` inputs, with the input
// transform given, f16 weights.
bool digest(CommandStream& stream, std::uint32_t rows, std::uint32_t in, std::uint32_t out, InputTransform transform) {
    // The gated transform reads a gate half and an up half, so x holds twice the inputs per row.
    const std::uint32_t x_cols = transform == InputTransform::SiluGate ? 2 * in : in;
    // Seeds are taken from the shape (rows, in, out), so each product's data is fixed across runs
    // and thread counts.
    const std::vector<float> x = values(std::size_t{rows} * x_cols, rows);
    std::vector<std::uint16_t> weight;
    for (float v : values(std::size_t{out} * in, in)) weight.push_back(f32_to_f16_bits(v));
    std::vector<std::uint16_t> gain;
    // Gains lie in [0.5, 1.5) before rounding to f16.
    for (float v : values(in, out)) gain.push_back(f32_to_f16_bits(1.0f + 0.5f * v));
    DeviceBuffer x_buffer = upload(stream, x.data(), x.size() * 4);
    DeviceBuffer w_buffer = upload(stream, weight.data(), weight.size() * 2);
    DeviceBuffer g_buffer = upload(stream, gain.data(), gain.size() * 2);
    auto y_buffer = stream.device().allocate(std::uint64_t{rows} * out * 4, MemoryKind::Device);
    auto readback = stream.device().allocate(std::uint64_t{rows} * out * 4, MemoryKind::Readback);
    if (!x_buffer || !w_buffer || !g_buffer || !y_buffer || !readback) return false;

    WeightMatrix matrix{{{w_buffer.view(), 0, out}}, out, in, ElementType::F16};
    LinearInput input;
    input.x = Activations::packed(x_buffer.view(), rows, x_cols);
    input.transform = transform;
    // The gain and epsilon are set only for the norm transform.
    if (transform == InputTransform::RmsNorm) {
        input.norm_gain = WeightVector{g_buffer.view(), in, ElementType::F16};
        input.norm_eps = 1e-5f;
    }
    LinearOutput output;
    output.y = Activations::packed(y_buffer->view(), rows, out);
    record_linear(stream, matrix, input, output);
    stream.read_back(y_buffer->view(), readback->view());
    if (auto waited = stream.wait(); !waited) {
        std::fprintf(stderr, "%s\n", waited.error().message().c_str());
        return false;
    }
    // Makes the device's writes visible to the mapped pointer before the host reads it.
    readback->invalidate_for_host();
    // FNV-1a over every output byte, so any bit that differs between runs changes the printed
    // digest.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint64_t i = 0; i < std::uint64_t{rows} * out * 4; ++i) {
        hash ^= static_cast<std::uint8_t>(readback->mapped()[i]);
        hash *= 1099511628211ull;
    }
    std::printf("%u x %u -> %u: %016llx\n", rows, in, out, static_cast<unsigned long long>(hash));
    return true;
}

}  // namespace

int main() {
    // Filters out the notice about requested layers and counts every other message.
    DeviceSurvey survey = survey_devices([](MessageSeverity, std::string_view text) {
        if (testing::is_requested_layers_notice(text)) return;
        std::fprintf(stderr, "layer: %.*s\n", static_cast<int>(text.size()), text.data());
        ++messages;
    });
    // The comma operator prints the failure and then returns 1.
    if (survey.failure) return std::fprintf(stderr, "%s\n", survey.failure->c_str()), 1;
    const PhysicalDeviceInfo* software = nullptr;
    // Keeps the last usable CPU-type device in the survey.
    for (const PhysicalDeviceInfo& info : survey.devices)
        if (info.type == DeviceType::Cpu && !unusable_reason(info)) software = &info;
    if (!software) return std::fprintf(stderr, "no software Vulkan device\n"), 1;
    bool ok = true;
    {
        auto device = Device::create(survey.instance, *software);
        if (!device) return std::fprintf(stderr, "%s\n", device.error().message().c_str()), 1;
        auto stream = CommandStream::create(*device);
        if (!stream) return std::fprintf(stderr, "%s\n", stream.error().message().c_str()), 1;
        // Each kernel, with the transforms whose sums it orders itself.
        ok = digest(**stream, 3, 1000, 257, InputTransform::RmsNorm) &&
             digest(**stream, 65, 1000, 257, InputTransform::RmsNorm) &&
             digest(**stream, 22, 512, 130, InputTransform::SiluGate);
    }
    return ok && messages == 0 ? 0 : 1;
}
