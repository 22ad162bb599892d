#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
#include "voxcpm2/wrapper/scaled_progress.hpp"
#include "weights/audio_vae_keys.hpp"
#include "weights/readers/checkpoint_files.hpp"
#include "weights/torch_tensor_data.hpp"

namespace tessalin {

namespace {

// Present: the file system gives metadata for it, links followed; any kind of entry counts.
bool is_present(const std::filesystem::path& path) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    return !code && std::filesystem::exists(status);
}

Result<std::string> read_config_text(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::unexpected(VoxCpmError(std::move(bytes.error())));
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text))
        return std::unexpected(
            VoxCpmError(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
    return text;
}

enum class Format { Safetensors, Pytorch };

struct Candidate {
    const char* file;
    Format format;
};

Result<LoadReport> load_file(VoxCpm2Model& model, const std::filesystem::path& path, Format format,
                             const std::optional<std::string>& prefix, const KeyRemap& remap,
                             const SharedProgress& progress, float lo, float hi, CompactFloat target) {
    return format == Format::Safetensors ? load_safetensors_file(model, path, prefix, remap, progress, lo, hi, target)
                                         : load_pytorch_file(model, path, prefix, remap, progress, lo, hi, target);
}

struct Loaded {
    std::shared_ptr<VoxCpm2Model> model;
    TextTokenizer tokenizer;
};

Result<Loaded> load_parts(const std::filesystem::path& dir, const ComputeDevice& device,
                          const ProgressCallback& progress) {
    auto text = read_config_text(dir / "config.json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = VoxCpm2Config::from_json(*text);
    if (!config) return std::unexpected(VoxCpmError(std::move(config.error())));
    text->clear();

    auto tokenizer = TextTokenizer::load(dir / "tokenizer.json");
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

    auto model = VoxCpm2Model::build(*config, device);
    if (!model) return std::unexpected(std::move(model.error()));

    const CompactFloat target = compact_float_for(device.dtype);
    std::unordered_set<std::string> applied;
    {
        // Reader fractions mapped onto [0.03, 1]; lives for the weights steps only.
        SharedProgress adapter;
        if (progress)
            adapter = std::make_shared<const std::function<void(float)>>(
                [progress](float p) { (*progress)(scaled_progress_value(p)); });

        const std::array<Candidate, 3> main_files{{{"model.safetensors", Format::Safetensors},
                                                   {"model.pth", Format::Pytorch},
                                                   {"model.pt", Format::Pytorch}}};
        const std::array<std::filesystem::path, 3> main_paths{dir / main_files[0].file, dir / main_files[1].file,
                                                              dir / main_files[2].file};
        std::size_t chosen = main_paths.size();
        for (std::size_t i = 0; i < main_paths.size() && chosen == main_paths.size(); ++i)
            if (is_present(main_paths[i])) chosen = i;
        if (chosen == main_paths.size())
            return std::unexpected(VoxCpmError::not_found("no model weights found in " + display_path(dir) +
                                                          " (expected model.safetensors or model.pth)"));
        auto report = load_file(**model, main_paths[chosen], main_files[chosen].format, std::nullopt, KeyRemap{},
                                adapter, 0.0f, 0.88f, target);
        if (!report) return std::unexpected(std::move(report.error()));
        // A file none of whose tensors fits the tree (another model's file, renamed keys) would
        // leave every weight at its random initial value; that is no model at all.
        if (report->applied.empty())
            return std::unexpected(VoxCpmError::other(
                "no tensor of " + display_path(main_paths[chosen]) +
                " matches a parameter of the model; the file holds other weights or other tensor names"));
        applied.insert(report->applied.begin(), report->applied.end());

        const std::array<Candidate, 2> vae_files{{{"audiovae.safetensors", Format::Safetensors},
                                                  {"audiovae.pth", Format::Pytorch}}};
        const std::array<std::filesystem::path, 2> vae_paths{dir / vae_files[0].file, dir / vae_files[1].file};
        for (std::size_t i = 0; i < vae_paths.size(); ++i) {
            if (!is_present(vae_paths[i])) continue;
            auto vae_report = load_file(**model, vae_paths[i], vae_files[i].format, std::string("audio_vae."),
                                        KeyRemap(remap_audio_vae_key), adapter, 0.88f, 1.0f, target);
            if (!vae_report) return std::unexpected(std::move(vae_report.error()));
            applied.insert(vae_report->applied.begin(), vae_report->applied.end());
            break;
        }
    }
    if (auto initialized = (*model)->initialize_unloaded_parameters(applied); !initialized)
        return std::unexpected(std::move(initialized.error()));
    // The LocDiT and the patch encoder run a few dozen rows per product, where a panel copy of
    // their weights pays for its memory (about their own size again). The language models run
    // one or two rows, read at the memory's speed from the weights as stored, and keep no copy.
    keep_panel_copies(*(*model)->feat_decoder);
    keep_panel_copies(*(*model)->feat_encoder);
    return Loaded{std::move(*model), std::move(*tokenizer)};
}

}  // namespace

std::expected<VoxCpm2Wrapper, ContextError> VoxCpm2Wrapper::load(const std::filesystem::path& dir,
                                                                 ProgressCallback progress) {
    const auto context = [&] { return "loading VoxCPM2 checkpoint from " + display_path(dir); };
    // Before any computation: an instruction-set cap also applies to the tensor library. A value
    // it does not know is no fault of the checkpoint, and its own message says what is wrong.
    if (const auto& cap = kernels::process_isa_cap().setting; !cap) return std::unexpected(ContextError(cap.error()));
    kernels::apply_isa_cap_to_libraries();
    configure_cpu_runtime();
    auto device = guard_library_call("choosing the compute device",
                                     [] { return ComputeDevice::from_setting(platform::environment_text("SONAREL_DTYPE")); });
    if (!device) {
        // A value of the setting that the program does not take is no fault of the checkpoint
        // either: its own message says what is wrong.
        if (device.error().kind() == VoxCpmError::Kind::InvalidConfig)
            return std::unexpected(ContextError(std::move(device.error())));
        return std::unexpected(ContextError(context(), std::move(device.error())));
    }
    std::shared_ptr<parallel::ComputeThreads> threads = parallel::ComputeThreads::sized_to_free_cores();
    auto loaded = guard_library_call("loading the model", [&] {
        CpuComputeScope compute(threads.get());
        return load_parts(dir, *device, progress);
    });
    if (!loaded) return std::unexpected(ContextError(context(), std::move(loaded.error())));
    if (progress) (*progress)(1.0f);
    auto backend = std::make_unique<CpuModelBackend>(loaded->model, *device);
    return VoxCpm2Wrapper(std::move(loaded->model), std::move(backend), std::move(loaded->tokenizer), std::move(threads));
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
