/*
 * Tests how a Vulkan device is chosen. The text of the SONAREL_DEVICE setting is parsed into a
 * DeviceSetting. choose_device ranks a list of PhysicalDeviceInfo against that setting and returns
 * the chosen index together with the devices passed over and a reason for each. The line helpers
 * format what is printed about the choice. Devices are built from small Spec records, so each case
 * states only what differs from a usable Vulkan 1.3 device. Refusals are compared word for word,
 * because their messages must name the setting, the accepted values and every device found.
 */
#include "vulkan/runtime/device_choice.hpp"

#include <gtest/gtest.h>

namespace tessalin::vulkan {
namespace {

// Packed Vulkan API versions, with the major version in the bits from 22 up and the minor version
// in the bits from 12: 1.0 and 1.3.
constexpr std::uint32_t kVulkan10 = 1u << 22;
constexpr std::uint32_t kVulkan13 = (1u << 22) | (3u << 12);

// The defaults describe a device that meets every requirement, so a case overrides only the field
// that makes the device unusable.
struct Spec {
    DeviceType type;
    std::uint32_t api = kVulkan13;
    bool storage16 = true;
    bool compute = true;
};

std::vector<PhysicalDeviceInfo> devices_of(std::initializer_list<Spec> specs) {
    std::vector<PhysicalDeviceInfo> devices;
    for (const Spec& spec : specs) {
        PhysicalDeviceInfo device;
        // Indices follow list order and names read "device N". The refusal messages below quote
        // these names.
        device.index = static_cast<std::uint32_t>(devices.size());
        device.name = "device " + std::to_string(device.index);
        device.driver = "driver 1.0";
        device.type = spec.type;
        device.api_version = spec.api;
        device.storage_buffer_16bit = spec.storage16;
        device.compute_queue = spec.compute;
        devices.push_back(device);
    }
    return devices;
}

// On a parse failure the test is marked failed but goes on with a default setting, so one bad case
// does not stop the loop.
DeviceSetting setting(const std::optional<std::string>& text) {
    auto parsed = parse_device_setting(text);
    EXPECT_TRUE(parsed.has_value()) << (text ? *text : "(unset)");
    return parsed.value_or(DeviceSetting{});
}

TEST(DeviceSetting, AcceptedValues) {
    using Kind = DeviceSetting::Kind;
    const struct {
        std::optional<std::string> text;
        Kind kind;
        std::uint32_t index;
    } cases[] = {
        {std::nullopt, Kind::Default, 0}, {"", Kind::Default, 0},        {"cpu", Kind::Cpu, 0},
        {"vulkan", Kind::BestVulkan, 0},  {"vulkan:0", Kind::VulkanIndex, 0}, {"vulkan:12", Kind::VulkanIndex, 12},
    };
    for (const auto& c : cases) {
        const DeviceSetting parsed = setting(c.text);
        EXPECT_EQ(parsed.kind, c.kind) << c.text.value_or("(unset)");
        EXPECT_EQ(parsed.index, c.index) << c.text.value_or("(unset)");
    }
}

TEST(DeviceSetting, OtherTextsAreRefusedNamingTheSetting) {
    // Parsing is exact. Each of these is refused: a change of case, a space, a sign, a trailing
    // character, a missing or extra index, and an index past the 32-bit range (99999999999 >
    // 4294967295).
    for (const char* text : {"gpu", "CPU", "Vulkan", "vulkan:", "vulkan:-1", "vulkan:+1", "vulkan:1x", "vulkan: 1",
                             " vulkan", "vulkan:99999999999", "cuda", "vulkan:0:1"}) {
        auto parsed = parse_device_setting(std::string(text));
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().kind(), VoxCpmError::Kind::InvalidConfig);
        EXPECT_EQ(parsed.error().text(), "SONAREL_DEVICE must be cpu, vulkan or vulkan:N (N the index of a Vulkan "
                                         "device), got \"" + std::string(text) + "\"");
    }
}

TEST(DeviceChoice, PicksTheBestUsableDevice) {
    using T = DeviceType;
    // The expected ranking is discrete, then integrated, then virtual, then other, with ties going
    // to the earlier index. The reason given for a passed-over device names the device that came
    // first.
    const struct {
        const char* what;
        std::string setting;
        std::vector<PhysicalDeviceInfo> devices;
        std::optional<std::uint32_t> chosen;
        std::vector<std::pair<std::uint32_t, std::string>> passed_over;
    } cases[] = {
        {"discrete before integrated", "", devices_of({{T::Integrated}, {T::Discrete}}), 1,
         {{0, "the discrete GPU vulkan:1 comes first"}}},
        {"integrated before virtual", "", devices_of({{T::Virtual}, {T::Integrated}}), 1,
         {{0, "the integrated GPU vulkan:1 comes first"}}},
        {"virtual before other", "", devices_of({{T::Other}, {T::Virtual}}), 1,
         {{0, "the virtual GPU vulkan:1 comes first"}}},
        {"ties in enumeration order", "", devices_of({{T::Discrete}, {T::Discrete}}), 0,
         {{1, "the discrete GPU vulkan:0 comes first"}}},
        {"a software device is never the default", "", devices_of({{T::Cpu}}), std::nullopt, {}},
        {"nothing at all", "", {}, std::nullopt, {}},
        {"an old GPU is passed over", "", devices_of({{T::Discrete, kVulkan10}, {T::Integrated}}), 1,
         {{0, "Vulkan 1.0 only"}}},
        {"a GPU without 16-bit storage", "", devices_of({{T::Cpu}, {T::Integrated, kVulkan13, false}}), std::nullopt,
         {{1, "no 16-bit storage buffers"}}},
        {"a GPU without a compute queue", "", devices_of({{T::Discrete, kVulkan13, true, false}}), std::nullopt,
         {{0, "no compute queue"}}},
        {"vulkan takes a software device", "vulkan", devices_of({{T::Cpu}}), 0, {}},
        {"vulkan still prefers a GPU", "vulkan", devices_of({{T::Cpu}, {T::Integrated}}), 1, {}},
        {"vulkan:N names the device", "vulkan:0", devices_of({{T::Cpu}, {T::Discrete}}), 0,
         {{1, "SONAREL_DEVICE names vulkan:0"}}},
        {"cpu", "cpu", devices_of({{T::Discrete}}), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Every case here must succeed, including "cpu" and the cases where nothing is chosen and
        // chosen is empty.
        auto choice = choose_device(setting(c.setting), c.devices);
        ASSERT_TRUE(choice.has_value()) << c.what << ": " << choice.error().message();
        EXPECT_EQ(choice->chosen, c.chosen) << c.what;
        std::vector<std::pair<std::uint32_t, std::string>> passed;
        // Only index and reason are compared. As the cases show, a software device skipped under
        // the default setting is not listed as passed over.
        for (const PassedOver& p : choice->passed_over) passed.emplace_back(p.index, p.reason);
        EXPECT_EQ(passed, c.passed_over) << c.what;
    }
}

TEST(DeviceChoice, RefusalsNameTheSettingTheValuesAndWhatWasFound) {
    using T = DeviceType;
    // Each message gives the setting and its value, what went wrong, the requirement or reason,
    // the accepted values, and then what the survey found. In the survey, each device appears with
    // its type, followed by a reason only where that device is unusable.
    const struct {
        const char* what;
        std::string setting;
        std::vector<PhysicalDeviceInfo> devices;
        std::optional<std::string> survey_failure;
        std::string message;
    } cases[] = {
        {"no loader", "vulkan", {}, "no Vulkan loader on this system (libvulkan.so.1: cannot open shared object file)",
         "SONAREL_DEVICE=vulkan found no Vulkan device that can run the model (Vulkan 1.1 or later, 16-bit storage "
         "buffers and a compute queue) (accepted values: cpu, vulkan, vulkan:N); found no Vulkan device: no Vulkan "
         "loader on this system (libvulkan.so.1: cannot open shared object file)"},
        {"no usable device", "vulkan", devices_of({{T::Discrete, kVulkan10}}), std::nullopt,
         "SONAREL_DEVICE=vulkan found no Vulkan device that can run the model (Vulkan 1.1 or later, 16-bit storage "
         "buffers and a compute queue) (accepted values: cpu, vulkan, vulkan:N); found vulkan:0 \"device 0\" "
         "(discrete GPU): Vulkan 1.0 only"},
        {"an index past the devices", "vulkan:2", devices_of({{T::Cpu}, {T::Integrated, kVulkan13, false}}),
         std::nullopt,
         "SONAREL_DEVICE=vulkan:2 names no Vulkan device (accepted values: cpu, vulkan, vulkan:N); found vulkan:0 "
         "\"device 0\" (software (CPU) device); vulkan:1 \"device 1\" (integrated GPU): no 16-bit storage buffers"},
        {"an index with no devices", "vulkan:0", {}, std::nullopt,
         "SONAREL_DEVICE=vulkan:0 names no Vulkan device (accepted values: cpu, vulkan, vulkan:N); found no Vulkan "
         "device"},
        {"an unusable index", "vulkan:0", devices_of({{T::Discrete, kVulkan13, true, false}}), std::nullopt,
         "SONAREL_DEVICE=vulkan:0 names a device that cannot run the model (no compute queue) (accepted values: cpu, "
         "vulkan, vulkan:N); found vulkan:0 \"device 0\" (discrete GPU): no compute queue"},
    };
    for (const auto& c : cases) {
        // When survey_failure is set, its text follows "found no Vulkan device:" where a device
        // list would otherwise be.
        auto choice = choose_device(setting(c.setting), c.devices, c.survey_failure);
        ASSERT_FALSE(choice.has_value()) << c.what;
        EXPECT_EQ(choice.error().kind(), VoxCpmError::Kind::InvalidConfig) << c.what;
        EXPECT_EQ(choice.error().text(), c.message) << c.what;
    }
}

TEST(DeviceChoice, StandardErrorLines) {
    auto devices = devices_of({{DeviceType::Discrete}});
    // The quotes inside the name come out escaped with backslashes within the quoted name.
    devices[0].name = "GPU \"X\"";
    devices[0].driver = "vendor driver 535.1";
    // 12 << 30 bytes prints as "12.0 GiB", with one decimal place.
    devices[0].device_local_bytes = std::uint64_t{12} << 30;
    EXPECT_EQ(chosen_device_line(devices[0]),
              "using Vulkan device vulkan:0 \"GPU \\\"X\\\"\" (discrete GPU), driver vendor driver 535.1, 12.0 GiB of "
              "device memory");
    // 512 << 20 bytes is under a GiB and prints as a whole number of MiB.
    devices[0].device_local_bytes = std::uint64_t{512} << 20;
    EXPECT_EQ(chosen_device_line(devices[0]),
              "using Vulkan device vulkan:0 \"GPU \\\"X\\\"\" (discrete GPU), driver vendor driver 535.1, 512 MiB of "
              "device memory");
    // passed_over_line takes an index, a name and a reason, and prints the index as vulkan:N.
    EXPECT_EQ(passed_over_line({3, "Old GPU", "Vulkan 1.0 only"}),
              "not using Vulkan device vulkan:3 \"Old GPU\": Vulkan 1.0 only");
}

}  // namespace
}  // namespace tessalin::vulkan
