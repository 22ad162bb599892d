/*
 * Turns the SONAREL_DEVICE text into a setting and picks a Vulkan device from a survey of device
 * descriptions, without calling Vulkan. parse_device_setting produces the setting that
 * choose_device consumes. choose_device ranks the usable devices by type and lists every other
 * non-CPU device with the reason it was not used. When a choice fails, it builds an error that
 * lists everything the survey found. unusable_reason is the single test of whether a device can
 * run the model, and the choice, the error text and the passed-over list all share it.
 * chosen_device_line and passed_over_line format the report lines once a choice is made.
 */
#include "vulkan/runtime/device_choice.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "error/error_value.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint32_t kVersion11 = (1u << 22) | (1u << 12);  // VK_MAKE_API_VERSION(0, 1, 1, 0)
// Appended to every choice error, so a user who gave a bad value sees the accepted forms next to
// the devices that exist.
constexpr std::string_view kAccepted = "accepted values: cpu, vulkan, vulkan:N";

// Lower is better: the order in which the devices are chosen.
int rank(DeviceType type) {
    switch (type) {
        case DeviceType::Discrete: return 0;
        case DeviceType::Integrated: return 1;
        case DeviceType::Virtual: return 2;
        case DeviceType::Other: return 3;
        case DeviceType::Cpu: return 4;
    }
    // Reached only for a value outside the enumerators; it ranks such a value with CPU devices,
    // last.
    return 4;
}

std::string device_label(const PhysicalDeviceInfo& device) {
    // For example: vulkan:1, the quoted name, then "(integrated GPU)".
    return fmt::format("vulkan:{} {} ({})", device.index, debug_quote(device.name), device_type_text(device.type));
}

std::string found_text(std::span<const PhysicalDeviceInfo> devices, const std::optional<std::string>& survey_failure) {
    // With no devices, the survey failure (no loader, no instance) is the only useful detail, so
    // it is attached when present.
    if (devices.empty())
        return survey_failure ? "found no Vulkan device: " + *survey_failure : std::string("found no Vulkan device");
    std::string text = "found ";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) text += "; ";
        text += device_label(devices[i]);
        // Unusable devices carry their reason inline, e.g. "...(discrete GPU): no compute queue",
        // so the user sees why a listed device was refused.
        if (auto reason = unusable_reason(devices[i])) text += ": " + *reason;
    }
    return text;
}

std::string memory_text(std::uint64_t bytes) {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    // At 1 GiB or more, one decimal of GiB: 8589934592 bytes gives "8.0 GiB".
    if (bytes >= (std::uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
    // Below 1 GiB, whole MiB rounded down: 536870912 gives "512 MiB", and under 1 MiB gives "0
    // MiB".
    return fmt::format("{} MiB", bytes >> 20);
}

VoxCpmError choice_error(std::string what, std::span<const PhysicalDeviceInfo> devices,
                         const std::optional<std::string>& survey_failure) {
    return VoxCpmError::invalid_config(
        fmt::format("{} ({}); {}", what, kAccepted, found_text(devices, survey_failure)));
}

// The best usable device, CPU-type ones only when `software` allows them.
std::optional<std::uint32_t> best_usable(std::span<const PhysicalDeviceInfo> devices, bool software) {
    const PhysicalDeviceInfo* best = nullptr;
    for (const PhysicalDeviceInfo& device : devices) {
        if (unusable_reason(device) || (!software && device.type == DeviceType::Cpu)) continue;
        // The strict comparison keeps the earlier device on equal rank, so ties go to enumeration
        // order.
        if (best == nullptr || rank(device.type) < rank(best->type)) best = &device;
    }
    if (best == nullptr) return std::nullopt;
    return best->index;
}

// The GPUs (not the software devices) other than the chosen one, each with why it is not used.
std::vector<PassedOver> gpus_passed_over(std::span<const PhysicalDeviceInfo> devices,
                                         std::optional<std::uint32_t> chosen, const std::string& why_not_chosen) {
    std::vector<PassedOver> passed;
    for (const PhysicalDeviceInfo& device : devices) {
        // CPU-type devices are never listed, and neither is the chosen one; with no choice, every
        // GPU is listed.
        if (device.type == DeviceType::Cpu || (chosen && device.index == *chosen)) continue;
        auto reason = unusable_reason(device);
        // A device's own unusable reason takes precedence over the shared reason for not choosing
        // it.
        passed.push_back({device.index, device.name, reason ? *reason : why_not_chosen});
    }
    return passed;
}

const PhysicalDeviceInfo* find_index(std::span<const PhysicalDeviceInfo> devices, std::uint32_t index) {
    for (const PhysicalDeviceInfo& device : devices)
        if (device.index == index) return &device;
    return nullptr;
}

}  // namespace

std::string_view device_type_text(DeviceType type) {
    switch (type) {
        case DeviceType::Discrete: return "discrete GPU";
        case DeviceType::Integrated: return "integrated GPU";
        case DeviceType::Virtual: return "virtual GPU";
        case DeviceType::Cpu: return "software (CPU) device";
        case DeviceType::Other: return "other device";
    }
    return "other device";
}

std::optional<std::string> unusable_reason(const PhysicalDeviceInfo& device) {
    // For example, a 1.0 device reports 1<<22, which is below kVersion11, so it is refused
    // whatever its features.
    if (device.api_version < kVersion11) return "Vulkan 1.0 only";
    if (!device.storage_buffer_16bit) return "no 16-bit storage buffers";
    if (!device.compute_queue) return "no compute queue";
    return std::nullopt;
}

Result<DeviceSetting> parse_device_setting(const std::optional<std::string>& value) {
    // Empty counts as unset, as a host's settings may leave a variable.
    if (!value || value->empty()) return DeviceSetting{};
    if (*value == "cpu") return DeviceSetting{DeviceSetting::Kind::Cpu, 0};
    if (*value == "vulkan") return DeviceSetting{DeviceSetting::Kind::BestVulkan, 0};
    constexpr std::string_view prefix = "vulkan:";
    // A bare "vulkan:" fails the size check and falls through to the error.
    if (value->starts_with(prefix) && value->size() > prefix.size()) {
        const char* first = value->data() + prefix.size();
        const char* last = value->data() + value->size();
        std::uint32_t index = 0;
        // This rejects signs, spaces and anything but digits before parsing; leading zeros are
        // accepted ("vulkan:007" is index 7).
        const bool digits = std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            auto [end, error] = std::from_chars(first, last, index);
            // An index too large for 32 bits makes from_chars report an error, and the input is
            // treated as malformed.
            if (error == std::errc() && end == last) return DeviceSetting{DeviceSetting::Kind::VulkanIndex, index};
        }
    }
    return std::unexpected(VoxCpmError::invalid_config(
        "SONAREL_DEVICE must be cpu, vulkan or vulkan:N (N the index of a Vulkan device), got " + debug_quote(*value)));
}

Result<DeviceChoice> choose_device(const DeviceSetting& setting, std::span<const PhysicalDeviceInfo> devices,
                                   const std::optional<std::string>& survey_failure) {
    DeviceChoice choice;
    switch (setting.kind) {
        // A CPU setting leaves chosen empty and passed_over empty: no GPU is even reported.
        case DeviceSetting::Kind::Cpu: return choice;
        case DeviceSetting::Kind::Default:
        case DeviceSetting::Kind::BestVulkan: {
            // Only the explicit "vulkan" admits CPU-type devices, and only it fails when nothing
            // qualifies; the default quietly falls back to the CPU.
            const bool software = setting.kind == DeviceSetting::Kind::BestVulkan;
            choice.chosen = best_usable(devices, software);
            if (!choice.chosen && software)
                return std::unexpected(choice_error(
                    "SONAREL_DEVICE=vulkan found no Vulkan device that can run the model (Vulkan 1.1 or later, 16-bit "
                    "storage buffers and a compute queue)",
                    devices, survey_failure));
            // This stays empty when nothing was chosen. In that case every non-CPU device is
            // unusable, so each passed-over entry carries its own reason and the empty text is
            // never shown.
            std::string why;
            if (choice.chosen) {
                // The dereference holds because the index came from best_usable over these same
                // devices.
                const PhysicalDeviceInfo& chosen = *find_index(devices, *choice.chosen);
                why = fmt::format("the {} vulkan:{} comes first", device_type_text(chosen.type), chosen.index);
            }
            choice.passed_over = gpus_passed_over(devices, choice.chosen, why);
            return choice;
        }
        case DeviceSetting::Kind::VulkanIndex: {
            // Indices are matched against each device's index field, not its position in the span.
            const PhysicalDeviceInfo* device = find_index(devices, setting.index);
            if (device == nullptr)
                return std::unexpected(choice_error(
                    fmt::format("SONAREL_DEVICE=vulkan:{} names no Vulkan device", setting.index), devices,
                    survey_failure));
            // A named device must itself be usable; the command falls back to no other device.
            if (auto reason = unusable_reason(*device))
                return std::unexpected(choice_error(
                    fmt::format("SONAREL_DEVICE=vulkan:{} names a device that cannot run the model ({})",
                                setting.index, *reason),
                    devices, survey_failure));
            choice.chosen = setting.index;
            choice.passed_over = gpus_passed_over(devices, choice.chosen,
                                                  fmt::format("SONAREL_DEVICE names vulkan:{}", setting.index));
            return choice;
        }
    }
    return choice;
}

std::string chosen_device_line(const PhysicalDeviceInfo& device) {
    // A zero heap size gets its own wording rather than "0 MiB".
    const std::string memory = device.device_local_bytes > 0 ? memory_text(device.device_local_bytes) + " of device memory"
                                                             : std::string("no device-local memory");
    return fmt::format("using Vulkan device {}, driver {}, {}", device_label(device), device.driver, memory);
}

std::string passed_over_line(const PassedOver& device) {
    return fmt::format("not using Vulkan device vulkan:{} {}: {}", device.index, debug_quote(device.name),
                       device.reason);
}

}  // namespace tessalin::vulkan
