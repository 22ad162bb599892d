/*
 * Builds the files of a model folder: a config JSON for each size, a byte-level tokenizer JSON,
 * and weights from a seeded build of VoxCpm2Model converted through the checkpoint layouts.
 * write_model_folder parses the same config text it writes to disk, so the built model matches
 * config.json exactly. It writes config and tokenizer before the weights, and it returns the first
 * failing step's error at once, leaving files already written in place.
 */
#include "tools/model_folder_writer.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "config/config.hpp"
#include "error/guard.hpp"
#include "tokenizer/pre_tokenizers.hpp"
#include "tools/checkpoint_layouts.hpp"
#include "tools/safetensors_writer.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

// Every long and short factor is 1.0. The callers pass half the head size as the count: 32 / 4 / 2
// = 4 for tiny and 512 / 8 / 2 = 32 for medium.
nlohmann::json rope_scaling(std::size_t factors, std::uint64_t original) {
    return {{"type", "longrope"},
            {"long_factor", std::vector<double>(factors, 1.0)},
            {"short_factor", std::vector<double>(factors, 1.0)},
            {"original_max_position_embeddings", original}};
}

// Of the three sizes, only this one sets patch_size, feat_dim and scalar_quantization_scale
// explicitly.
nlohmann::json tiny_config() {
    return {
        {"lm_config",
         {{"bos_token_id", 1}, {"eos_token_id", 2}, {"hidden_size", 32}, {"intermediate_size", 48},
          {"max_position_embeddings", 4096}, {"num_attention_heads", 4}, {"num_hidden_layers", 2},
          {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"rope_scaling", rope_scaling(4, 4096)},
          {"vocab_size", 512}, {"use_mup", true}, {"scale_emb", 12.0}, {"dim_model_base", 256.0},
          {"scale_depth", 1.4}, {"rope_theta", 10000.0}}},
        {"patch_size", 2},
        {"feat_dim", 8},
        {"residual_lm_num_layers", 1},
        {"scalar_quantization_latent_dim", 16},
        {"scalar_quantization_scale", 9},
        {"encoder_config", {{"hidden_dim", 16}, {"ffn_dim", 24}, {"num_heads", 2}, {"num_layers", 1}}},
        {"dit_config",
         {{"hidden_dim", 16}, {"ffn_dim", 24}, {"num_heads", 2}, {"num_layers", 1}, {"cfm_config", nlohmann::json::object()}}},
        {"audio_vae_config",
         {{"encoder_dim", 4}, {"encoder_rates", {2, 5, 8, 8}}, {"latent_dim", 8}, {"decoder_dim", 64},
          {"decoder_rates", {8, 6, 5, 2, 2, 2}}, {"depthwise", true}, {"sample_rate", 16000},
          {"out_sample_rate", 48000}, {"sr_bin_boundaries", {20000, 30000, 40000}}}},
        {"max_length", 256},
    };
}

nlohmann::json medium_config() {
    // The encoder and the DiT share one stack description, and only the DiT's copy adds
    // cfm_config.
    const nlohmann::json stack = {{"hidden_dim", 512}, {"ffn_dim", 2048}, {"num_heads", 8}, {"num_layers", 2}};
    nlohmann::json dit = stack;
    dit["cfm_config"] = nlohmann::json::object();
    return {
        {"lm_config",
         {{"bos_token_id", 1}, {"eos_token_id", 2}, {"hidden_size", 512}, {"intermediate_size", 2048},
          {"max_position_embeddings", 4096}, {"num_attention_heads", 8}, {"num_hidden_layers", 2},
          {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"rope_scaling", rope_scaling(32, 4096)},
          {"vocab_size", 512}, {"use_mup", true}, {"scale_emb", 12.0}, {"dim_model_base", 256.0},
          {"scale_depth", 1.4}, {"rope_theta", 10000.0}}},
        {"residual_lm_num_layers", 2},
        {"scalar_quantization_latent_dim", 256},
        {"encoder_config", stack},
        {"dit_config", dit},
        {"audio_vae_config",
         {{"encoder_dim", 32}, {"encoder_rates", {2, 5, 8, 8}}, {"latent_dim", 64}, {"decoder_dim", 512},
          {"decoder_rates", {8, 6, 5, 2, 2, 2}}, {"depthwise", true}, {"sample_rate", 16000},
          {"out_sample_rate", 48000}, {"sr_bin_boundaries", {20000, 30000, 40000}}}},
        {"max_length", 1024},
    };
}

// Only the LM is spelled out. The empty encoder and DiT objects, and every key left out, take the
// config parser's defaults.
nlohmann::json realistic_config() {
    return {
        {"lm_config",
         {{"bos_token_id", 1}, {"eos_token_id", 2}, {"hidden_size", 1024}, {"intermediate_size", 4096},
          {"max_position_embeddings", 32768}, {"num_attention_heads", 16}, {"num_hidden_layers", 24},
          {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"rope_scaling", rope_scaling(32, 32768)},
          {"vocab_size", 73448}, {"use_mup", true}, {"scale_emb", 12.0}, {"dim_model_base", 256.0},
          {"scale_depth", 1.4}, {"rope_theta", 10000.0}}},
        {"encoder_config", nlohmann::json::object()},
        {"dit_config", {{"cfm_config", nlohmann::json::object()}}},
    };
}

// One token per byte, at 200..455.
nlohmann::json tokenizer_vocab() {
    nlohmann::json vocab = nlohmann::json::object();
    const auto& alphabet = byte_level_alphabet();
    // Each byte-level symbol maps to 200 plus its index in the alphabet.
    for (std::size_t b = 0; b < alphabet.size(); ++b) vocab[alphabet[b]] = 200 + b;
    return vocab;
}

Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
    // trunc replaces any older file. The stream state is checked only after close, so a failure to
    // open, write or flush shows up as one error.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected(VoxCpmError::other("cannot write " + path.string()));
    return {};
}

}  // namespace

std::string model_folder_config_json(ModelFolderSize size) {
    // Realistic breaks out of the switch, so it and any value outside the three cases fall to the
    // realistic config. dump(1) indents by one space.
    switch (size) {
        case ModelFolderSize::Tiny:
            return tiny_config().dump(1);
        case ModelFolderSize::Medium:
            return medium_config().dump(1);
        case ModelFolderSize::Realistic:
            break;
    }
    return realistic_config().dump(1);
}

std::string model_folder_tokenizer_json() {
    // With an empty merges list BPE never joins symbols, so each byte stays its own token.
    const nlohmann::json tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", nlohmann::json::array()},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model",
         {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr}, {"fuse_unk", false}, {"byte_fallback", false},
          {"vocab", tokenizer_vocab()}, {"merges", nlohmann::json::array()}}},
    };
    return tokenizer.dump(1);
}

Result<void> write_model_folder(const std::filesystem::path& folder, const ModelFolderSpec& spec) {
    return guard_library_call("writing a model folder", [&]() -> Result<void> {
        // create_directories makes any missing parents and succeeds when the folder already
        // exists.
        std::filesystem::create_directories(folder);
        const std::string config_text = model_folder_config_json(spec.size);
        if (auto ok = write_text(folder / "config.json", config_text); !ok) return ok;
        if (auto ok = write_text(folder / "tokenizer.json", model_folder_tokenizer_json()); !ok) return ok;
        auto config = VoxCpm2Config::from_json(config_text);
        if (!config) return std::unexpected(VoxCpmError(std::move(config.error())));
        const ComputeDevice device{c10::kCPU, spec.dtype == ModelFolderDtype::F32 ? c10::kFloat : c10::kBFloat16};
        torch::manual_seed(spec.seed);  // before the build: some parameters are drawn as it makes them
        auto model = VoxCpm2Model::build(*config, device);
        if (!model) return std::unexpected(std::move(model.error()));
        // The remaining parameters are drawn after the build from the same seeded generator, so
        // one seed gives the same weights on each run.
        if (auto drawn = (*model)->initialize_unloaded_parameters({}); !drawn) return drawn;
        const DtypeCode dtype = spec.dtype == ModelFolderDtype::F32 ? DtypeCode::F32 : DtypeCode::BF16;
        // The fused files are derived from the original ones, never from the model directly.
        CheckpointFiles files = original_checkpoint(**model, dtype);
        if (spec.layout == ModelFolderLayout::Fused) {
            auto fused = fused_checkpoint(std::move(files), dtype);
            if (!fused) return std::unexpected(std::move(fused).error());
            files = std::move(*fused);
        }
        // model.safetensors is written first, so a failure here leaves any old
        // audiovae.safetensors untouched.
        if (auto ok = write_safetensors_file(folder / "model.safetensors", files.model); !ok) return ok;
        const auto vae_file = folder / "audiovae.safetensors";
        if (files.audio_vae.empty()) {
            std::filesystem::remove(vae_file);  // a file left from another layout would be loaded over the weights
            return {};
        }
        return write_safetensors_file(vae_file, files.audio_vae);
    });
}

// On unknown text the output is left unchanged and false is returned, so the caller's default
// stays in place.
bool parse_model_folder_size(std::string_view text, ModelFolderSize& size) {
    if (text == "tiny") size = ModelFolderSize::Tiny;
    else if (text == "medium") size = ModelFolderSize::Medium;
    else if (text == "realistic") size = ModelFolderSize::Realistic;
    else return false;
    return true;
}

bool parse_model_folder_layout(std::string_view text, ModelFolderLayout& layout) {
    if (text == "original") layout = ModelFolderLayout::Original;
    else if (text == "fused") layout = ModelFolderLayout::Fused;
    else return false;
    return true;
}

bool parse_model_folder_dtype(std::string_view text, ModelFolderDtype& dtype) {
    if (text == "f32") dtype = ModelFolderDtype::F32;
    else if (text == "bf16") dtype = ModelFolderDtype::BF16;
    else return false;
    return true;
}

}  // namespace tessalin
