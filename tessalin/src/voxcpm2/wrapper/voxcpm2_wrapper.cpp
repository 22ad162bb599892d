#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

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

// The tree with its weights, in place on the CPU or through the device's load onto it.
Result<std::unique_ptr<ModelBackend>> load_weights(const std::shared_ptr<VoxCpm2Model>& model,
                                                   const std::filesystem::path& dir, const ComputeDevice& device,
                                                   const DeviceModelFactory& factory, const ProgressCallback& progress) {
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
    if (!factory) return std::unexpected(VoxCpmError::unsupported("no model for the " + device.name() + " device"));
    auto device_load = factory(*model, device);
    if (!device_load) return std::unexpected(std::move(device_load.error()));
    if (auto weights = load_weight_files(*model, dir, WeightTarget{type, device_load->get()}, progress); !weights)
        return std::unexpected(std::move(weights.error()));
    return (*device_load)->finish(model);
}

Result<Loaded> load_parts(const std::filesystem::path& dir, const ComputeDevice& device,
                          const DeviceModelFactory& factory, const ProgressCallback& progress) {
    auto text = read_config_text(dir / "config.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = VoxCpm2Config::from_json(*text);
    if (!config) return std::unexpected(VoxCpmError(std::move(config.error())));
    text->clear();

    auto tokenizer = TextTokenizer::load(dir / "tokenizer.json");
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

    auto model = VoxCpm2Model::build(*config, device);
    if (!model) return std::unexpected(std::move(model.error()));
    auto backend = load_weights(*model, dir, device, factory, progress);
    if (!backend) return std::unexpected(std::move(backend.error()));
    return Loaded{std::move(*model), std::move(*backend), std::move(*tokenizer)};
}

}  // namespace

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load(const std::filesystem::path& dir,
                                                                 ProgressCallback progress) {
    if (auto refused = prepare_process()) return std::unexpected(std::move(*refused));
    auto device = guard_library_call("choosing the compute device", [] {
        return ComputeDevice::from_setting(platform::environment_text("SONAREL_DTYPE"), DeviceKind::Cpu);
    });
    if (!device) {
        // A value of the setting that the program does not take is no fault of the checkpoint:
        // its own message says what is wrong.
        if (device.error().kind() == VoxCpmError::Kind::InvalidConfig)
            return std::unexpected(ContextError(std::move(device.error())));
        return std::unexpected(ContextError(load_context(dir), std::move(device.error())));
    }
    return load_onto(dir, *device, {}, std::move(progress));
}

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load_onto(const std::filesystem::path& dir,
                                                                      const ComputeDevice& device,
                                                                      const DeviceModelFactory& factory,
                                                                      ProgressCallback progress) {
    if (auto refused = prepare_process()) return std::unexpected(std::move(*refused));
    std::shared_ptr<parallel::ComputeThreads> threads = parallel::ComputeThreads::sized_to_free_cores();
    auto loaded = guard_library_call("loading the model", [&] {
        CpuComputeScope compute(threads.get());
        return load_parts(dir, device, factory, progress);
    });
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
