/*
 * Gives the Vulkan benchmarks their shared helpers. A failed step prints its message to standard
 * error and exits with status 1, now_seconds reads a monotonic clock, and open_bench_device
 * chooses, creates and announces the device. The device setting comes from SONAREL_DEVICE, and the
 * element type from SONAREL_DTYPE.
 */
#include "bench_device.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/cpu_features.hpp"
#include "vulkan/runtime/device_choice.hpp"

namespace tessalin::bench {

using namespace vulkan;

namespace {

// Gives nullopt when the variable is unset, so an unset variable stays distinct from one set to
// empty text.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void check(Result<void> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().message());
}

double now_seconds() {
    // Seconds since the steady clock's epoch; only the difference between two readings is
    // meaningful.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

BenchDevice open_bench_device() {
    const DeviceSetting setting = check(parse_device_setting(environment("SONAREL_DEVICE")), "SONAREL_DEVICE");
    // Default and Cpu become BestVulkan here, so these benchmarks always get a Vulkan device;
    // other kinds pass through unchanged.
    DeviceSetting vulkan = setting;
    if (setting.kind == DeviceSetting::Kind::Default || setting.kind == DeviceSetting::Kind::Cpu)
        vulkan.kind = DeviceSetting::Kind::BestVulkan;
    BenchDevice opened;
    opened.survey = survey_devices([](MessageSeverity, std::string_view text) {
        std::fprintf(stderr, "vulkan: %.*s\n", static_cast<int>(text.size()), text.data());
    });
    const DeviceChoice choice =
        check(choose_device(vulkan, opened.survey.devices, opened.survey.failure), "choosing the device");
    // chosen is dereferenced without a test, relying on a successful choice having set it.
    opened.info = opened.survey.devices[*choice.chosen];
    // Only the exact text float32 selects F32; unset or any other value gives F16.
    opened.type = environment("SONAREL_DTYPE") == std::optional<std::string>("float32") ? ElementType::F32
                                                                                         : ElementType::F16;
    opened.device = check(Device::create(opened.survey.instance, opened.info), "making the device");
    std::printf("device: %s, %s, %s; cores %u; weights %s\n", opened.info.name.c_str(), opened.info.driver.c_str(),
                std::string(device_type_text(opened.info.type)).c_str(), platform::usable_core_count(),
                opened.type == ElementType::F16 ? "f16" : "f32");
    return opened;
}

}  // namespace tessalin::bench
