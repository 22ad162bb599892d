/*
 * Loads a model folder's weights into the built tree. The main file is the first one present of
 * model.safetensors, model.pth and model.pt, read with its own tensor names over the first 0.88 of
 * the readers' progress. The audio VAE file is the first one present of audiovae.safetensors and
 * audiovae.pth, read with a prefix and a key remap over the rest. The names every file applied are
 * gathered, and each parameter not among them gets its value at the end, through the target's sink
 * when it has one and in place otherwise.
 */
#include "voxcpm2/wrapper/weight_files.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "json/utf8.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/scaled_progress.hpp"
#include "weights/audio_vae_keys.hpp"

namespace tessalin {

namespace {

// Present: the file system gives metadata for it, links followed; any kind of entry counts.
bool is_present(const std::filesystem::path& path) {
    // The error_code form of status does not throw, so a broken link or an entry the process may
    // not inspect counts as absent rather than failing the load.
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    return !code && std::filesystem::exists(status);
}

enum class Format { Safetensors, Pytorch };

struct Candidate {
    const char* file;
    Format format;
};

// Sends the file to the reader its format needs; `lo` and `hi` bound the share of the progress
// range this file reports over.
Result<LoadReport> load_file(VoxCpm2Model& model, const std::filesystem::path& path, Format format,
                             const std::optional<std::string>& prefix, const KeyRemap& remap,
                             const SharedProgress& progress, float lo, float hi, const WeightTarget& target) {
    return format == Format::Safetensors ? load_safetensors_file(model, path, prefix, remap, progress, lo, hi, target)
                                         : load_pytorch_file(model, path, prefix, remap, progress, lo, hi, target);
}

}  // namespace

Result<void> load_weight_files(VoxCpm2Model& model, const std::filesystem::path& dir, const WeightTarget& target,
                               const ProgressCallback& progress) {
    // Every parameter name either file supplied; the final step gives initial values to all the
    // others.
    std::unordered_set<std::string> applied;
    {
        // Reader fractions mapped onto [0.03, 1]; lives for the weights steps only.
        SharedProgress adapter;
        // With no callback the adapter stays empty.
        if (progress)
            adapter = std::make_shared<const std::function<void(float)>>(
                [progress](float p) { (*progress)(scaled_progress_value(p)); });

        const std::array<Candidate, 3> main_files{{{"model.safetensors", Format::Safetensors},
                                                   {"model.pth", Format::Pytorch},
                                                   {"model.pt", Format::Pytorch}}};
        const std::array<std::filesystem::path, 3> main_paths{dir / main_files[0].file, dir / main_files[1].file,
                                                              dir / main_files[2].file};
        // `chosen` starts one past the end to mean "none found", and the loop stops at the first
        // present file. If only model.pth and model.pt exist, `chosen` is 1.
        std::size_t chosen = main_paths.size();
        for (std::size_t i = 0; i < main_paths.size() && chosen == main_paths.size(); ++i)
            if (is_present(main_paths[i])) chosen = i;
        if (chosen == main_paths.size())
            return std::unexpected(VoxCpmError::not_found("no model weights found in " + display_path(dir) +
                                                          " (expected model.safetensors or model.pth)"));
        auto report = load_file(model, main_paths[chosen], main_files[chosen].format, std::nullopt, KeyRemap{},
                                adapter, 0.0f, 0.88f, target);
        if (!report) return std::unexpected(std::move(report.error()));
        // A file none of whose tensors fits the tree (another model's file, renamed keys) would
        // leave every weight at its random initial value; that is no model at all.
        if (report->applied.empty())
            return std::unexpected(VoxCpmError::other(
                "no tensor of " + display_path(main_paths[chosen]) +
                " matches a parameter of the model; the file holds other weights or other tensor names"));
        applied.insert(report->applied.begin(), report->applied.end());

        // The VAE file is optional: when neither is present nothing fails, and its parameters fall
        // to the initial values given at the end.
        const std::array<Candidate, 2> vae_files{{{"audiovae.safetensors", Format::Safetensors},
                                                  {"audiovae.pth", Format::Pytorch}}};
        const std::array<std::filesystem::path, 2> vae_paths{dir / vae_files[0].file, dir / vae_files[1].file};
        for (std::size_t i = 0; i < vae_paths.size(); ++i) {
            if (!is_present(vae_paths[i])) continue;
            // The VAE file's keys go through remap_audio_vae_key under the "audio_vae." prefix, so
            // they can match the tree's names.
            auto vae_report = load_file(model, vae_paths[i], vae_files[i].format, std::string("audio_vae."),
                                        KeyRemap(remap_audio_vae_key), adapter, 0.88f, 1.0f, target);
            if (!vae_report) return std::unexpected(std::move(vae_report.error()));
            applied.insert(vae_report->applied.begin(), vae_report->applied.end());
            // Only the first present VAE file is read, so audiovae.pth is ignored beside
            // audiovae.safetensors.
            break;
        }
    }
    // A tree on the meta device has no storage of its own, so the unsupplied values go to the
    // sink; a host tree is filled in place.
    if (target.sink) return model.hand_unloaded_values(applied, *target.sink);
    return model.initialize_unloaded_parameters(applied);
}

}  // namespace tessalin
