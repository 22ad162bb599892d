#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "error/guard.hpp"
#include "json/utf8.hpp"
#include "kernels/isa_cap.hpp"
#include "kernels/library_isa_cap.hpp"
#include "minicpm4/layers.hpp"
#include "platform/environment.hpp"
#include "parallel/compute_threads.hpp"
#include "platform/mapped_file.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "tensor/cpu_runtime.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/cpu_model_backend.hpp"
#include "voxcpm2/wrapper/device_selection.hpp"
#include "voxcpm2/wrapper/weight_files.hpp"
#include "weights/torch_tensor_data.hpp"

namespace tessalin {

namespace {

Result<std::string> read_config_text(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::unexpected(VoxCpmError(std::move(bytes.error())));
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text))
        return std::unexpected(
            VoxCpmError(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
    return text;
}

std::string load_context(const std::filesystem::path& dir) {
    return "loading VoxCPM2 checkpoint from " + display_path(dir);
}

// Before any computation: an instruction-set cap also applies to the tensor library. A value it
// does not know is no fault of the checkpoint, and its own message says what is wrong. Once per
// process; later calls only give the setting's error again.
std::optional<ContextError> prepare_process() {
    if (const auto& cap = kernels::process_isa_cap().setting; !cap) return ContextError(cap.error());
    kernels::apply_isa_cap_to_libraries();
    configure_cpu_runtime();
    return std::nullopt;
}

struct Loaded {
    std::shared_ptr<VoxCpm2Model> model;
    std::unique_ptr<ModelBackend> backend;
    TextTokenizer tokenizer;
};

// The device's load as the checkpoint walk sees it: it tells the device's own failures from
// those of the bytes it was handed (a file that can no longer be read), which are no fault of
// the device.
class WatchedDeviceLoad final : public ParameterSink {
public:
    explicit WatchedDeviceLoad(ParameterSink& device) : device_(device) {}

    Result<void> take(const torch::Tensor& tensor, const ByteSource& bytes) override {
        std::atomic<bool> source_failed{false};
        const ByteSource watched{bytes.size, [&](std::size_t offset, std::span<std::byte> out) {
                                     auto written = bytes.write(offset, out);
                                     if (!written) source_failed = true;
                                     return written;
                                 }};
        auto taken = device_.take(tensor, watched);
        if (!taken && !source_failed) failed_ = true;
        return taken;
    }
    bool device_failed() const { return failed_; }

private:
    ParameterSink& device_;
    bool failed_ = false;
};

// The tree with its weights, in place on the CPU or through the device's load onto it;
// `device_failed` says whether a failure was the device's own.
Result<std::unique_ptr<ModelBackend>> load_weights(const std::shared_ptr<VoxCpm2Model>& model,
                                                   const std::filesystem::path& dir, const ComputeDevice& device,
                                                   const DeviceModelFactory& factory, const ProgressCallback& progress,
                                                   bool& device_failed) {
    const CompactFloat type = compact_float_for(device.dtype);
    if (device.kind == DeviceKind::Cpu) {
        if (auto weights = load_weight_files(*model, dir, WeightTarget{type}, progress); !weights)
            return std::unexpected(std::move(weights.error()));
        // The LocDiT and the patch encoder run a few dozen rows per product, where a panel copy of
        // their weights pays for its memory (about their own size again). The language models run
        // one or two rows, read at the memory's speed from the weights as stored, and keep no copy.
        keep_panel_copies(*model->feat_decoder);
        keep_panel_copies(*model->feat_encoder);
        return std::make_unique<CpuModelBackend>(model, device);
    }
    device_failed = true;
    if (!factory) return std::unexpected(VoxCpmError::unsupported("no model for the " + device.name() + " device"));
    auto device_load = factory(*model, device);
    if (!device_load) return std::unexpected(std::move(device_load.error()));
    WatchedDeviceLoad watched(**device_load);
    if (auto weights = load_weight_files(*model, dir, WeightTarget{type, &watched}, progress); !weights) {
        device_failed = watched.device_failed();
        return std::unexpected(std::move(weights.error()));
    }
    auto backend = (*device_load)->finish(model);
    device_failed = !backend;
    return backend;
}

Result<Loaded> load_parts(const std::filesystem::path& dir, const ComputeDevice& device,
                          const DeviceModelFactory& factory, const ProgressCallback& progress, bool& device_failed) {
    auto text = read_config_text(dir / "config.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = VoxCpm2Config::from_json(*text);
    if (!config) return std::unexpected(VoxCpmError(std::move(config.error())));
    text->clear();

    auto tokenizer = TextTokenizer::load(dir / "tokenizer.json");
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

    auto model = VoxCpm2Model::build(*config, device);
    if (!model) return std::unexpected(std::move(model.error()));
    auto backend = load_weights(*model, dir, device, factory, progress, device_failed);
    if (!backend) return std::unexpected(std::move(backend.error()));
    return Loaded{std::move(*model), std::move(*backend), std::move(*tokenizer)};
}

// A setting's error is its own answer, no fault of the checkpoint; any other failure here is
// under the load's context line.
ContextError setting_failure(const std::filesystem::path& dir, VoxCpmError error) {
    if (error.kind() == VoxCpmError::Kind::InvalidConfig) return ContextError(std::move(error));
    return ContextError(load_context(dir), std::move(error));
}

}  // namespace

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load(const std::filesystem::path& dir,
                                                                 ProgressCallback progress, DiagnosticLines lines) {
    if (auto refused = prepare_process()) return std::unexpected(std::move(*refused));
    auto setting = vulkan::parse_device_setting(platform::environment_text("SONAREL_DEVICE"));
    if (!setting) return std::unexpected(ContextError(std::move(setting.error())));
    DeviceSurvey survey;
    if (setting->kind != vulkan::DeviceSetting::Kind::Cpu) survey = survey_devices_for_load(lines);
    return load_among(dir, survey, std::move(progress), std::move(lines));
}

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load_among(const std::filesystem::path& dir,
                                                                       const DeviceSurvey& survey,
                                                                       ProgressCallback progress, DiagnosticLines lines) {
    if (auto refused = prepare_process()) return std::unexpected(std::move(*refused));
    const auto say = [&lines](std::string_view line) {
        if (lines) lines(line);
    };
    auto setting = vulkan::parse_device_setting(platform::environment_text("SONAREL_DEVICE"));
    if (!setting) return std::unexpected(ContextError(std::move(setting.error())));
    auto selection = guard_library_call("choosing the compute device", [&] {
        return select_device(*setting, platform::environment_text("SONAREL_DTYPE"), survey.devices, survey.failure);
    });
    if (!selection) return std::unexpected(setting_failure(dir, std::move(selection.error())));
    for (const std::string& line : selection->lines) say(line);
    if (!selection->vulkan) return load_onto(dir, selection->device, {}, std::move(progress));

    bool device_failed = false;
    auto model = load_attempt(dir, selection->device, survey.factory_for(selection->vulkan->index), progress,
                              &device_failed);
    if (model || selection->named || !device_failed) return model;
    // Chosen by default: a device that cannot take the model leaves it to the CPU.
    say(cpu_fallback_line(*selection->vulkan, model.error().root().message()));
    auto cpu = ComputeDevice::from_setting(platform::environment_text("SONAREL_DTYPE"), DeviceKind::Cpu);
    if (!cpu) return std::unexpected(setting_failure(dir, std::move(cpu.error())));
    return load_onto(dir, *cpu, {}, std::move(progress));
}

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load_onto(const std::filesystem::path& dir,
                                                                      const ComputeDevice& device,
                                                                      const DeviceModelFactory& factory,
                                                                      ProgressCallback progress) {
    return load_attempt(dir, device, factory, std::move(progress), nullptr);
}

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load_attempt(const std::filesystem::path& dir,
                                                                         const ComputeDevice& device,
                                                                         const DeviceModelFactory& factory,
                                                                         ProgressCallback progress, bool* device_failed) {
    if (auto refused = prepare_process()) return std::unexpected(std::move(*refused));
    std::shared_ptr<parallel::ComputeThreads> threads = parallel::ComputeThreads::sized_to_free_cores();
    bool failed_on_device = false;
    auto loaded = guard_library_call("loading the model", [&] {
        CpuComputeScope compute(threads.get());
        return load_parts(dir, device, factory, progress, failed_on_device);
    });
    if (device_failed) *device_failed = !loaded && failed_on_device;
    if (!loaded) return std::unexpected(ContextError(load_context(dir), std::move(loaded.error())));
    if (progress) (*progress)(1.0f);
    return VoxCpm2Wrapper(std::move(loaded->model), std::move(loaded->backend), std::move(loaded->tokenizer),
                          std::move(threads));
}

std::int64_t VoxCpm2Wrapper::patch_size() const { return static_cast<std::int64_t>(model_->config.patch_size); }

std::int64_t VoxCpm2Wrapper::latent_feature_size() const {
    const auto& vae = model_->config.audio_vae_config;
    return static_cast<std::int64_t>(vae ? vae->latent_dim : 64);
}

std::uint32_t VoxCpm2Wrapper::output_sample_rate() const {
    return static_cast<std::uint32_t>(model_->audio_vae->out_sample_rate);
}

std::uint32_t VoxCpm2Wrapper::encoder_sample_rate() const {
    return static_cast<std::uint32_t>(model_->config.effective_audio_vae_config().sample_rate);
}

}  // namespace tessalin
