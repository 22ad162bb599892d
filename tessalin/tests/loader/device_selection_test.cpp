// Which device a load puts the model on (SONAREL_DEVICE over the Vulkan devices found, in the type
// SONAREL_DTYPE names), the lines it says so in, and the fall-back to the CPU of a device chosen
// by default that cannot take the model.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "tools/host_device.hpp"
#include "voxcpm2/wrapper/device_selection.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

namespace fs = std::filesystem;
using vulkan::DeviceType;
using vulkan::PhysicalDeviceInfo;

PhysicalDeviceInfo device(std::uint32_t index, const char* name, DeviceType type, std::uint32_t api_minor = 3) {
    PhysicalDeviceInfo info;
    info.index = index;
    info.name = name;
    info.driver = "test 1.0";
    info.type = type;
    info.api_version = (1u << 22) | (api_minor << 12);
    info.storage_buffer_16bit = true;
    info.compute_queue = true;
    info.device_local_bytes = std::uint64_t{8} << 30;
    return info;
}

const PhysicalDeviceInfo kIntegrated = device(0, "Integrated", DeviceType::Integrated);
const PhysicalDeviceInfo kDiscrete = device(1, "Discrete", DeviceType::Discrete);
const PhysicalDeviceInfo kSoftware = device(2, "llvmpipe", DeviceType::Cpu);
const PhysicalDeviceInfo kOld = device(3, "Old", DeviceType::Discrete, 0);

TEST(DeviceSelection, ChoosesTheDeviceAndTypeAndSaysSo) {
    using Kind = vulkan::DeviceSetting::Kind;
    struct Case {
        const char* name;
        vulkan::DeviceSetting setting;
        std::optional<std::string> dtype;
        std::vector<PhysicalDeviceInfo> devices;
        const char* device;                     // the name, e.g. "vulkan (f16)"
        std::optional<std::uint32_t> vulkan;    // the Vulkan device chosen
        bool named;
        std::vector<std::string> lines;
    };
    const std::string chosen_discrete = vulkan::chosen_device_line(kDiscrete);
    const std::string chosen_software = vulkan::chosen_device_line(kSoftware);
    for (const Case& c : std::vector<Case>{
             {"no Vulkan device", {}, std::nullopt, {}, "cpu (bf16)", std::nullopt, false, {}},
             {"only a software device", {}, std::nullopt, {kSoftware}, "cpu (bf16)", std::nullopt, false, {}},
             {"a GPU that cannot run it", {}, "float32", {kOld, kSoftware}, "cpu (f32)", std::nullopt, false,
              {"not using Vulkan device vulkan:3 \"Old\": Vulkan 1.0 only"}},
             {"the discrete GPU first", {}, std::nullopt, {kIntegrated, kDiscrete, kSoftware}, "vulkan (f16)", 1, false,
              {chosen_discrete,
               "not using Vulkan device vulkan:0 \"Integrated\": the discrete GPU vulkan:1 comes first"}},
             {"float32 on the GPU", {}, "float32", {kDiscrete}, "vulkan (f32)", 1, false, {chosen_discrete}},
             {"the software device by name", {Kind::BestVulkan, 0}, "", {kSoftware}, "vulkan (f16)", 2, true,
              {chosen_software}},
             {"a device by index", {Kind::VulkanIndex, 0}, std::nullopt, {kIntegrated, kDiscrete}, "vulkan (f16)", 0,
              true,
              {vulkan::chosen_device_line(kIntegrated),
               "not using Vulkan device vulkan:1 \"Discrete\": SONAREL_DEVICE names vulkan:0"}},
             {"the cpu by name", {Kind::Cpu, 0}, "bfloat16", {kDiscrete}, "cpu (bf16)", std::nullopt, false, {}},
         }) {
        SCOPED_TRACE(c.name);
        auto selection = select_device(c.setting, c.dtype, c.devices, std::nullopt);
        ASSERT_TRUE(selection) << selection.error().message();
        EXPECT_EQ(selection->device.name(), c.device);
        EXPECT_EQ(selection->vulkan ? std::optional<std::uint32_t>(selection->vulkan->index) : std::nullopt, c.vulkan);
        EXPECT_EQ(selection->named, c.named);
        EXPECT_EQ(selection->lines, c.lines);
    }

    // A type the chosen device does not take, and a device the setting names that is not there.
    struct Refusal {
        vulkan::DeviceSetting setting;
        const char* dtype;
        std::vector<PhysicalDeviceInfo> devices;
        const char* message_start;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {{}, "bfloat16", {kDiscrete}, "Invalid config: SONAREL_DTYPE bfloat16 needs the cpu"},
             {{}, "float16", {kSoftware}, "Invalid config: SONAREL_DTYPE float16 needs a Vulkan device"},
             {{Kind::VulkanIndex, 7}, "", {kDiscrete}, "Invalid config: SONAREL_DEVICE=vulkan:7 names no Vulkan device"},
         }) {
        auto refused = select_device(r.setting, std::string(r.dtype), r.devices, std::nullopt);
        ASSERT_FALSE(refused) << r.message_start;
        EXPECT_EQ(refused.error().kind(), VoxCpmError::Kind::InvalidConfig);
        EXPECT_TRUE(refused.error().message().starts_with(r.message_start)) << refused.error().message();
    }
}

fs::path model_dir(const char* name) { return fs::path(LOADER_MODEL_DIRS) / name; }

// A load over a survey of one discrete GPU whose loads the test makes: put on the device when it
// takes the model; chosen by default and failing, the model goes to the CPU, with a line saying
// why; named by the setting, its failure is the load's. A folder that cannot be loaded at all is
// not tried again on the CPU.
TEST(DeviceSelection, ALoadFallsBackToTheCpuOnlyFromADeviceChosenByDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;  // SONAREL_DEVICE
        bool device_fails;                   // the device runs out of memory on the first value
        bool factory_fails;                  // the factory refuses the load (Unsupported)
        const char* folder;
        const char* ready;                   // the device the loaded model names, or none: the load fails
        const char* error_root;              // the failed load's cause, when it fails
        bool fell_back;
    };
    for (const Case& c : std::vector<Case>{
             {"the device takes it", std::nullopt, false, false, "all_three", "vulkan (f16)", "", false},
             {"the device fails while loading", std::nullopt, true, false, "all_three", "cpu (bf16)", "", true},
             {"no model for the device", std::nullopt, false, true, "all_three", "cpu (bf16)", "", true},
             {"the named device fails", std::string("vulkan:1"), true, false, "all_three", nullptr,
              "the device ran out of memory", false},
             {"the folder has no weights", std::nullopt, false, false, "no_weights", nullptr,
              "File not found: no model weights found in", false},
         }) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv device_setting("SONAREL_DEVICE", c.setting);
        testing::ScopedEnv dtype_setting("SONAREL_DTYPE", std::nullopt);
        HostDevice host;
        if (c.device_fails) host.fault = [](const torch::Tensor&, int) { return true; };
        DeviceSurvey survey{{kDiscrete}, std::nullopt, [&](std::uint32_t index) -> DeviceModelFactory {
                                EXPECT_EQ(index, 1u);
                                if (!c.factory_fails) return host.factory();
                                return [](const VoxCpm2Model&, const ComputeDevice&) -> Result<std::unique_ptr<DeviceModelLoad>> {
                                    return std::unexpected(VoxCpmError::unsupported("no Vulkan model"));
                                };
                            }};
        std::vector<std::string> lines;
        {
            auto model = VoxCpm2Wrapper::load_among(model_dir(c.folder), survey, {},
                                                    [&](std::string_view line) { lines.emplace_back(line); });
            ASSERT_EQ(bool(model), c.ready != nullptr) << (model ? model->device().name() : model.error().root().message());
            if (model) EXPECT_EQ(model->device().name(), c.ready);
            if (!model)
                EXPECT_TRUE(model.error().root().message().starts_with(c.error_root)) << model.error().root().message();
        }
        std::vector<std::string> expected{vulkan::chosen_device_line(kDiscrete)};
        if (c.fell_back)
            expected.push_back(cpu_fallback_line(
                kDiscrete, c.factory_fails ? "Unsupported: no Vulkan model" : "the device ran out of memory"));
        EXPECT_EQ(lines, expected);
        host.last.reset();
        EXPECT_EQ(host.live.load(), 0) << "device memory kept by a failed load, or past the model's life";
    }
}

// On this machine (no GPU; at most Mesa's software device): the default stays on the CPU, and
// naming Vulkan finds the software device, which cannot run the model yet.
TEST(DeviceSelection, ThisMachinesLoad) {
    testing::ScopedEnv dtype_setting("SONAREL_DTYPE", std::nullopt);
    {
        testing::ScopedEnv device_setting("SONAREL_DEVICE", std::nullopt);
        std::vector<std::string> lines;
        auto model = VoxCpm2Wrapper::load(model_dir("all_three"), {}, [&](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(model) << model.error().root().message();
        EXPECT_EQ(model->device().name(), "cpu (bf16)");
        for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("not using Vulkan device")) << line;
    }
    {
        testing::ScopedEnv device_setting("SONAREL_DEVICE", "gpu");
        auto refused = VoxCpm2Wrapper::load(model_dir("all_three"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), refused.error().root().message()) << "the setting's own answer";
        EXPECT_TRUE(refused.error().message().starts_with("Invalid config: SONAREL_DEVICE must be cpu, vulkan or vulkan:N"));
    }
    {
        testing::ScopedEnv device_setting("SONAREL_DEVICE", "vulkan");
        auto named = VoxCpm2Wrapper::load(model_dir("all_three"));
        ASSERT_FALSE(named);
        // No usable device at all, or the software device, which the model does not run on yet.
        const VoxCpmError::Kind kind = named.error().root().kind();
        EXPECT_TRUE(kind == VoxCpmError::Kind::InvalidConfig || kind == VoxCpmError::Kind::Unsupported)
            << named.error().root().message();
    }
}

}  // namespace
}  // namespace tessalin
