// The compute type setting (SONAREL_DTYPE) and the load that follows it.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tensor/compute_device.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {
namespace {

// from_setting maps an optional SONAREL_DTYPE value and a device kind to a ComputeDevice. Unset
// and empty both select the kind's default, bf16 on the cpu and f16 on Vulkan. Accepted values are
// compared exactly as written, so other case, spacing or aliases fail further down.
TEST(ComputeTypeSetting, NamesTheElementTypeOrFailsNamingTheAcceptedValues) {
    using Kind = DeviceKind;
    struct Case {
        std::optional<std::string> value;
        Kind kind;
        c10::ScalarType expected;
        const char* name;
    };
    for (const Case& c : {Case{std::nullopt, Kind::Cpu, c10::kBFloat16, "cpu (bf16)"},
                          Case{std::nullopt, Kind::Vulkan, c10::kHalf, "vulkan (f16)"},
                          Case{"", Kind::Cpu, c10::kBFloat16, "cpu (bf16)"}, Case{"", Kind::Vulkan, c10::kHalf, "vulkan (f16)"},
                          Case{"float32", Kind::Cpu, c10::kFloat, "cpu (f32)"},
                          Case{"float32", Kind::Vulkan, c10::kFloat, "vulkan (f32)"},
                          Case{"bfloat16", Kind::Cpu, c10::kBFloat16, "cpu (bf16)"},
                          Case{"float16", Kind::Vulkan, c10::kHalf, "vulkan (f16)"}}) {
        auto device = ComputeDevice::from_setting(c.value, c.kind);
        ASSERT_TRUE(device) << c.value.value_or("(unset)") << ": " << device.error().message();
        EXPECT_EQ(device->dtype, c.expected) << c.value.value_or("(unset)");
        EXPECT_EQ(device->kind, c.kind);
        // A Vulkan model's tree names shapes only: its values live in the device's memory.
        EXPECT_EQ(device->device, c.kind == Kind::Cpu ? c10::Device(c10::kCPU) : c10::Device(c10::kMeta));
        // name() is the device kind followed by a short type tag in parentheses; for example,
        // float32 on Vulkan gives "vulkan (f32)".
        EXPECT_EQ(device->name(), c.name);
    }

    // A type the device does not take.
    struct Refusal {
        const char* value;
        Kind kind;
        const char* message;
    };
    // A known type that the given device cannot use yields InvalidConfig with a message that names
    // the alternatives that device does take.
    for (const Refusal& r :
         {Refusal{"float16", Kind::Cpu,
                  "Invalid config: SONAREL_DTYPE float16 needs a Vulkan device (the cpu has no half-precision matrix "
                  "multiply); use float32 or bfloat16 on the cpu"},
          Refusal{"bfloat16", Kind::Vulkan,
                  "Invalid config: SONAREL_DTYPE bfloat16 needs the cpu (the Vulkan kernels keep no bfloat16 weights); "
                  "use float16 or float32 on a Vulkan device"}}) {
        auto refused = ComputeDevice::from_setting(std::string(r.value), r.kind);
        ASSERT_FALSE(refused) << r.value;
        EXPECT_EQ(refused.error().kind(), VoxCpmError::Kind::InvalidConfig);
        EXPECT_EQ(refused.error().message(), r.message);
    }
    // Unknown spellings fail with the same message on both kinds, with the raw value quoted,
    // including its trailing space.
    for (const char* other : {" ", "fp32", "FLOAT32", "Float32", "float32 ", "half"}) {
        for (const Kind kind : {Kind::Cpu, Kind::Vulkan}) {
            auto refused = ComputeDevice::from_setting(std::string(other), kind);
            ASSERT_FALSE(refused) << other;
            EXPECT_EQ(refused.error().kind(), VoxCpmError::Kind::InvalidConfig);
            EXPECT_EQ(refused.error().message(),
                      "Invalid config: SONAREL_DTYPE must be float32, bfloat16 or float16, got \"" + std::string(other) + "\"");
        }
    }
}

// Sets SONAREL_DTYPE for one scope and restores what was there.
class DtypeVariable {
public:
    // Any value already present is remembered before it is overwritten, so the destructor can put
    // it back. An unset variable stays an empty optional and is unset again on exit.
    explicit DtypeVariable(const char* value) {
        if (const char* old = std::getenv(kName)) previous_ = old;
        set(value);
    }
    ~DtypeVariable() { set(previous_ ? previous_->c_str() : nullptr); }
    // A copy would restore the variable a second time from its own destructor, so copying is
    // deleted.
    DtypeVariable(const DtypeVariable&) = delete;
    DtypeVariable& operator=(const DtypeVariable&) = delete;

private:
    static constexpr const char* kName = "SONAREL_DTYPE";
    static void set(const char* value) {
#ifdef _WIN32
        // Windows has no setenv or unsetenv, so a null value is passed to _putenv_s as an empty
        // string.
        _putenv_s(kName, value ? value : "");
#else
        if (value) {
            // The final argument 1 overwrites any value already set.
            setenv(kName, value, 1);
        } else {
            unsetenv(kName);
        }
#endif
    }
    std::optional<std::string> previous_;
};

// Test checkpoints and the values.json file sit under the LOADER_MODEL_DIRS root and are joined to
// it by name.
std::filesystem::path model_dir(const std::string& name) { return std::filesystem::path(LOADER_MODEL_DIRS) / name; }

// With float32 requested, every parameter of the loaded model must be f32 and exactly equal, with
// no tolerance, to the flat value list stored for it under "all_three" in values.json.
TEST(ComputeTypeSetting, Float32LoadKeepsTheCheckpointValuesExactly) {
    DtypeVariable setting("float32");
    auto wrapper = VoxCpm2Wrapper::load(model_dir("all_three"));
    ASSERT_TRUE(wrapper) << wrapper.error().root().message();
    EXPECT_EQ(wrapper->device().dtype, c10::kFloat);
    EXPECT_EQ(wrapper->device().name(), "cpu (f32)");
    // named_parameters(true) recurses into submodules, so nested layers are checked too.
    for (const auto& item : wrapper->model().named_parameters(true))
        EXPECT_EQ(item.value().scalar_type(), c10::kFloat) << item.key();

    std::ifstream in(model_dir("values.json"));
    std::stringstream text;
    text << in.rdbuf();
    const auto values = nlohmann::json::parse(text.str()).at("all_three");
    auto parameters = wrapper->model().named_parameters(true);
    // values.json stores each tensor as a flat float list, so each parameter is flattened before
    // the exact comparison.
    for (const auto& [name, source] : values.items()) {
        const torch::Tensor expected = torch::tensor(source.get<std::vector<float>>());
        EXPECT_TRUE(torch::equal(parameters[name].flatten(), expected)) << name;
    }
}

// bfloat16 loads on the cpu. float16 (which the cpu refuses) and double (not an accepted value)
// must both fail with the setting's InvalidConfig error. The outer message must equal the root
// message, showing that no loading context was layered on top.
TEST(ComputeTypeSetting, BFloat16LoadAndRefusedValuesNamingTheSetting) {
    {
        DtypeVariable setting("bfloat16");
        auto wrapper = VoxCpm2Wrapper::load(model_dir("all_three"));
        ASSERT_TRUE(wrapper) << wrapper.error().root().message();
        EXPECT_EQ(wrapper->device().dtype, c10::kBFloat16);
    }
    for (const char* value : {"float16", "double"}) {
        DtypeVariable setting(value);
        const auto dir = model_dir("all_three");
        auto wrapper = VoxCpm2Wrapper::load(dir);
        ASSERT_FALSE(wrapper) << value;
        // The setting's own message, not the checkpoint's: the folder is healthy.
        EXPECT_EQ(wrapper.error().root().kind(), VoxCpmError::Kind::InvalidConfig) << value;
        EXPECT_EQ(wrapper.error().message(), wrapper.error().root().message()) << value;
        EXPECT_TRUE(wrapper.error().message().starts_with("Invalid config: SONAREL_DTYPE ")) << wrapper.error().message();
    }
}

}  // namespace
}  // namespace tessalin
