/*
 * Turns a built model's parameters into the two checkpoint layouts. original_checkpoint walks
 * every named parameter once, copies it to the CPU in the chosen dtype, and sends it one of four
 * ways: into the audio-VAE list under its released key (convolution weights as a weight-norm
 * pair), split into q/k/v rows, split into gate/up halves, or kept as it is. fused_checkpoint then
 * runs the loader's own prepare_tensors over both lists, so the fused layout is what a load makes
 * of the original one. separate_file_key decides which parameters go to the audio-VAE list.
 */
#include "tools/checkpoint_layouts.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include <torch/torch.h>

#include "minicpm4/attention.hpp"
#include "tools/audio_vae_checkpoint_key.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "weights/audio_vae_keys.hpp"
#include "weights/float16.hpp"
#include "weights/weight_norm_fold.hpp"
#include "weights/weight_preparation.hpp"

namespace tessalin {

namespace {

// Suffixes are matched against parameter names, and without_suffix strips them by length only, so
// a name must already end with the suffix it is given.
constexpr std::string_view kQkvSuffix = ".qkv_proj.weight";
constexpr std::string_view kGateUpSuffix = ".gate_up_proj.weight";
constexpr std::string_view kAudioVaePrefix = "audio_vae.";

// Row counts of one fused qkv weight: q rows first, then kv rows for k and kv rows for v, so the
// matrix holds q + 2 * kv rows.
struct QkvRows {
    std::uint64_t q = 0;
    std::uint64_t kv = 0;
};

// The query and key/value row counts of every fused attention projection, by weight name.
std::unordered_map<std::string, QkvRows> qkv_rows(VoxCpm2Model& model) {
    // Keys are the module path plus kQkvSuffix, the form named_parameters gives the fused weight,
    // so a lookup by parameter name finds it. A module that is not a MiniCpmAttention fails the
    // dynamic_pointer_cast and adds nothing.
    std::unordered_map<std::string, QkvRows> rows;
    for (const auto& item : model.named_modules()) {
        if (auto attention = std::dynamic_pointer_cast<MiniCpmAttention>(item.value()))
            rows[item.key() + std::string(kQkvSuffix)] = {attention->q_dim, attention->kv_dim};
    }
    return rows;
}

// Copies element_count(shape) * dtype_size(dtype) bytes from data into a fresh record, so that
// many bytes must be readable at data.
RawTensor record(std::string name, std::vector<std::uint64_t> shape, DtypeCode dtype, const std::byte* data) {
    const std::size_t bytes = *element_count(shape) * dtype_size(dtype);
    return RawTensor{std::move(name), std::move(shape), dtype, std::vector<std::byte>(data, data + bytes)};
}

// Rows [first, first + count) of a 2-D record as a record of their own.
RawTensor rows_of(const RawTensor& matrix, std::string name, std::uint64_t first, std::uint64_t count) {
    // Rows of a row-major matrix are contiguous, so row `first` starts first * row_bytes into the
    // data; e.g. a BF16 matrix of 32 columns has 64-byte rows, and rows 32..47 are bytes
    // 2048..3071.
    const std::size_t row_bytes = matrix.shape[1] * dtype_size(matrix.dtype);
    return record(std::move(name), {count, matrix.shape[1]}, matrix.dtype, matrix.data.data() + first * row_bytes);
}

std::string without_suffix(const std::string& name, std::string_view suffix) {
    return name.substr(0, name.size() - suffix.size());
}

// A weight-norm pair whose fold gives back about `weight`: the magnitude of each output row is
// its norm, rounded to bfloat16.
std::pair<RawTensor, RawTensor> weight_norm_pair(const RawTensor& weight, const std::string& stem) {
    // The weight is read as out rows of inner values, where inner covers every trailing dimension;
    // e.g. a [64, 32, 7] convolution weight gives out 64 and inner 224. A zero first dimension
    // gives zero rows and no division by zero.
    const std::uint64_t out = weight.shape.at(0);
    const std::uint64_t inner = out == 0 ? 0 : *element_count(weight.shape) / out;
    std::vector<float> values(out * inner);
    decode_weight_norm_run(weight.dtype, weight.data.data(), values.size(), values.data());
    // g keeps the weight's rank with every trailing dimension set to 1, e.g. [64, 1, 1] for a [64,
    // 32, 7] weight.
    std::vector<std::uint64_t> g_shape(weight.shape.size(), 1);
    g_shape[0] = out;
    RawTensor g{stem + ".weight_g", g_shape, weight.dtype, std::vector<std::byte>(out * dtype_size(weight.dtype))};
    for (std::uint64_t o = 0; o < out; ++o) {
        float s = 0.0f;
        for (std::uint64_t j = 0; j < inner; ++j) s += values[o * inner + j] * values[o * inner + j];
        // The norm is rounded to bfloat16 for either dtype, so BF16 and F32 files carry the same
        // magnitudes; 2 and 4 are the byte sizes of one BF16 and one F32 element.
        const std::uint16_t norm = f32_to_bf16_bits(std::sqrt(s));
        if (weight.dtype == DtypeCode::BF16) {
            std::memcpy(g.data.data() + 2 * o, &norm, 2);
        } else {
            const float magnitude = bf16_bits_to_f32(norm);
            std::memcpy(g.data.data() + 4 * o, &magnitude, 4);
        }
    }
    // v is the unchanged weight, so only the rounding of g separates the folded result from the
    // value.
    RawTensor v = weight;
    v.name = stem + ".weight_v";
    return {std::move(g), std::move(v)};
}

// Where an audio-VAE parameter goes in a separate audio-VAE checkpoint: its key, when that key
// names it again.
std::optional<std::string> separate_file_key(std::string_view name) {
    // Only names under the audio_vae. prefix can move to the separate file.
    if (!name.starts_with(kAudioVaePrefix)) return std::nullopt;
    const std::string_view path = name.substr(kAudioVaePrefix.size());
    auto key = audio_vae_checkpoint_key(path);
    // The round trip keeps a parameter in model.safetensors unless remap_audio_vae_key maps its
    // released key back to the very same path. A path with no released key stays there too.
    if (!key || remap_audio_vae_key(*key) != path) return std::nullopt;
    return key;
}

}  // namespace

CheckpointFiles original_checkpoint(VoxCpm2Model& model, DtypeCode dtype) {
    // No autograd history is recorded for the detached, converted copies.
    torch::NoGradGuard no_grad;
    const auto type = dtype == DtypeCode::F32 ? torch::kFloat32 : torch::kBFloat16;
    const auto qkv = qkv_rows(model);
    CheckpointFiles files;
    for (const auto& item : model.named_parameters(/*recurse=*/true)) {
        // The cast and contiguous() make data_ptr point at exactly the row-major bytes in the
        // target type that record copies.
        const torch::Tensor value = item.value().detach().to(torch::kCPU, type).contiguous();
        std::vector<std::uint64_t> shape(value.sizes().begin(), value.sizes().end());
        RawTensor tensor = record(item.key(), std::move(shape), dtype, static_cast<const std::byte*>(value.data_ptr()));
        const std::string& name = tensor.name;
        // The audio-VAE test comes first, so an audio-VAE name is never split as a projection. The
        // stem passed on is the key without ".weight", which gives the key names stem.weight_g and
        // stem.weight_v.
        if (const auto key = separate_file_key(name)) {
            if (name.ends_with(".conv.weight")) {  // a convolution's weight; its key ends with ".weight" too
                auto [g, v] = weight_norm_pair(tensor, without_suffix(*key, ".weight"));
                files.audio_vae.push_back(std::move(g));
                files.audio_vae.push_back(std::move(v));
                continue;
            }
            tensor.name = *key;
            files.audio_vae.push_back(std::move(tensor));
        } else if (auto rows = qkv.find(name); rows != qkv.end()) {
            // E.g. with q 32 and kv 16, a 64-row qkv weight becomes q_proj rows 0..31, k_proj rows
            // 32..47 and v_proj rows 48..63.
            const std::string p = without_suffix(name, kQkvSuffix);
            const auto [q, kv] = rows->second;
            files.model.push_back(rows_of(tensor, p + ".q_proj.weight", 0, q));
            files.model.push_back(rows_of(tensor, p + ".k_proj.weight", q, kv));
            files.model.push_back(rows_of(tensor, p + ".v_proj.weight", q + kv, kv));
        } else if (name.ends_with(kGateUpSuffix)) {
            const std::string p = without_suffix(name, kGateUpSuffix);
            // Gate takes the first half of the rows and up the second; e.g. 96 rows give two
            // 48-row weights.
            const std::uint64_t half = tensor.shape[0] / 2;
            files.model.push_back(rows_of(tensor, p + ".gate_proj.weight", 0, half));
            files.model.push_back(rows_of(tensor, p + ".up_proj.weight", half, half));
        } else {
            files.model.push_back(std::move(tensor));
        }
    }
    return files;
}

// Both lists go through prepare_tensors at the target float type. The audio-VAE list gets the
// audio_vae. prefix and remap_audio_vae_key, so its released keys come back under parameter names,
// while model names pass as they are. The first error from preparing or from reading bytes is
// returned at once.
Result<CheckpointFiles> fused_checkpoint(CheckpointFiles files, DtypeCode dtype) {
    const CompactFloat target = dtype == DtypeCode::F32 ? CompactFloat::F32 : CompactFloat::BF16;
    auto model = prepare_tensors(std::move(files.model), std::nullopt, {}, target);
    if (!model) return std::unexpected(std::move(model).error());
    auto vae = prepare_tensors(std::move(files.audio_vae), std::string(kAudioVaePrefix), remap_audio_vae_key, target);
    if (!vae) return std::unexpected(std::move(vae).error());
    // The map merges both prepared sets and orders the output by name. Its pointers stay valid
    // because *model and *vae live until the return.
    std::map<std::string, const PreparedTensor*> by_name;
    for (const auto& [name, tensor] : *model) by_name[name] = &tensor;
    for (const auto& [name, tensor] : *vae) by_name[name] = &tensor;  // the separate file wins, as in a load
    CheckpointFiles fused;
    for (const auto& [name, tensor] : by_name) {
        auto bytes = tensor->bytes();
        if (!bytes) return std::unexpected(std::move(bytes).error());
        // Every tensor lands in fused.model and audio_vae stays empty, so a folder written from
        // this has no audiovae.safetensors.
        fused.model.push_back(RawTensor{name, tensor->shape, tensor->dtype, std::move(*bytes)});
    }
    return fused;
}

}  // namespace tessalin
