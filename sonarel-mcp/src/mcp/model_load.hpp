#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "mcp/line_writer.hpp"
#include "mcp/model_dir.hpp"

namespace sonarel::mcp {

// A loaded model, or the one-line text that tells the host why there is none.
template <class Model>
using ModelLoad = std::expected<Model, std::string>;

// The model load of the first speak call, for any model type: with no folder it fails
// with the not-installed text and writes nothing; otherwise it writes
// "[sonarel-mcp] loading checkpoint <folder>", calls `load_folder` (folder -> ModelLoad,
// whose error is the loader's top message only) and, on success, writes
// "[sonarel-mcp] ready (<device_name(model)>)". The lines go to `diagnostics`; a line that
// cannot be written there is dropped and the load goes on.
template <class Model, class LoadFolder, class DeviceName>
ModelLoad<Model> load_model_from(const std::optional<std::filesystem::path>& folder, LoadFolder&& load_folder,
                                 DeviceName&& device_name, std::FILE* diagnostics) {
    if (!folder) return std::unexpected(std::string(model_not_installed_text));
    write_line(diagnostics, fmt::format("[sonarel-mcp] loading checkpoint {}", tessalin::display_path(*folder)));
    ModelLoad<Model> model = load_folder(*folder);
    if (!model) return model;
    write_line(diagnostics, fmt::format("[sonarel-mcp] ready ({})", device_name(*model)));
    return model;
}

}  // namespace sonarel::mcp

namespace sonarel::mcp {

// The server's model slot: empty until the first successful load, then kept unchanged until
// its owner drops it (a model whose device failed) or the slot ends. A failed load leaves nothing
// behind, so the next use tries again.
template <class Model>
class ModelSlot {
public:
    // The model in the slot, loading it first with `load` (() -> ModelLoad<Model>) when
    // the slot is empty; the load's failure text otherwise.
    template <class Load>
    std::expected<Model*, std::string> get_or_load(Load&& load) {
        if (!model_) {
            ModelLoad<Model> loaded = load();
            if (!loaded) return std::unexpected(std::move(loaded.error()));
            model_.emplace(std::move(*loaded));
        }
        return &*model_;
    }

    bool has_model() const { return model_.has_value(); }
    // Empties the slot: the next use loads again.
    void drop() { model_.reset(); }

private:
    std::optional<Model> model_;
};

}  // namespace sonarel::mcp
