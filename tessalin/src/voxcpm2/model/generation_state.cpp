/*
 * Sets up one generation on the CPU. prefill plans the prompt, checks the key/value memory, then
 * hands over to prefill_on_cpu. prefill_on_cpu runs the prompt through the patch encoder, the base
 * language model, fsq_layer and the residual language model, fills both caches taken from the
 * model's stores, and picks each row's seed states. key_value_memory adds up the prompt's keys and
 * values and any new caches. check_cpu_generation_memory adds what the stores would release to the
 * available figure, and this check runs before any tensor work.
 */
#include "voxcpm2/model/generation_state.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <torch/types.h>

#include "platform/available_memory.hpp"
#include "voxcpm2/model/generation_memory.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

// Row b of `states` [B, S, H] at the plan's seed position of row b, for every b: [B, H].
torch::Tensor seed_rows(const torch::Tensor& states, const PrefillPlan& plan) {
    // Row b is selected to [S, H], then narrowed to length 1 at its seed position, giving [1, H];
    // concatenating along dimension 0 gives [B, H]. Example: seed positions 3 and 5 take states[0,
    // 3] and states[1, 5].
    std::vector<torch::Tensor> rows;
    rows.reserve(static_cast<std::size_t>(plan.batch));
    for (std::size_t b = 0; b < plan.batch; ++b)
        rows.push_back(states.select(0, static_cast<std::int64_t>(b)).narrow(0, static_cast<std::int64_t>(plan.seed_position(b)), 1));
    return torch::cat(rows, 0);
}

// True at the padded positions of each row, over the whole cache width.
torch::Tensor padding_mask_of(const PrefillPlan& plan, const torch::Device& device) {
    // from_blob only views the bytes of this local vector; clone copies them before the vector is
    // destroyed at return. A .to onto the CPU alone would return the same view.
    std::vector<std::uint8_t> mask = plan.padding_mask();
    return torch::from_blob(mask.data(), {static_cast<std::int64_t>(plan.batch), static_cast<std::int64_t>(plan.capacity)},
                            torch::kBool)
        .clone()
        .to(device);
}

// The patch encoder's features of the prompt's positions, [B, S, E]. On the CPU, where the mask
// is read without waiting on a device, only the positions that hold an audio patch are encoded
// and the others are zero: the audio mask zeroes their features anyway, and a text prompt then
// costs the encoder nothing.
Result<torch::Tensor> prompt_patch_features(const VoxCpm2Model& model, const ModelInputs& inputs) {
    const torch::Tensor& feats = inputs.audio_feats;
    // Features on another device, or not four-dimensional, go through the encoder whole.
    if (!feats.device().is_cpu() || feats.dim() != 4) return model.feat_encoder->forward(feats);
    // One row per prompt position: B * S.
    const std::int64_t rows = feats.size(0) * feats.size(1);
    // Flat indices of the positions whose audio mask is nonzero; example: a mask [[0, 1], [1, 1]]
    // gives 1, 2, 3.
    const torch::Tensor audio = inputs.audio_mask.reshape({-1}).nonzero().reshape({-1});
    // When every position holds audio, gathering would change nothing, so the whole tensor is
    // encoded.
    if (audio.numel() == rows) return model.feat_encoder->forward(feats);
    const auto width = static_cast<std::int64_t>(model.feat_encoder->hidden_dim);
    // Zeros in the features' own dtype and device, so positions without audio keep zero features.
    torch::Tensor features = torch::zeros({rows, width}, feats.options());
    if (audio.numel() > 0) {
        // Each position becomes its own batch entry; only the audio rows are gathered.
        const torch::Tensor patches = feats.reshape({rows, 1, feats.size(2), feats.size(3)}).index_select(0, audio);
        auto encoded = model.feat_encoder->forward(patches);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        // The encoded rows go back at the same flat indices they were gathered from.
        features.index_copy_(0, audio, encoded->reshape({-1, width}));
    }
    // Back to [B, S, E]; view needs no copy because features was made contiguous by zeros.
    return features.view({feats.size(0), feats.size(1), width});
}

}  // namespace

KeyValueMemory key_value_memory(const VoxCpm2Model& model, std::uint64_t batch, std::uint64_t positions,
                                std::uint64_t capacity, bool padded, const ComputeDevice& device) {
    // Bytes per element of the compute dtype, e.g. 2 for a 16-bit type.
    const auto element = static_cast<std::uint64_t>(c10::elementSize(device.dtype));
    KeyValueMemory memory;
    // A padded batch's mask costs one byte per entry; example: batch 2 and capacity 4096 add 8192
    // bytes.
    if (padded) memory.needed = saturating_mul(batch, capacity);
    const MiniCpm4Config residual = model.config.residual_lm_config();
    // The base model's configuration and the derived residual one, each paired with its cache
    // store.
    const std::pair<const MiniCpm4Config*, KvCacheStore*> stacks[] = {
        {&model.config.lm_config, model.base_caches.get()}, {&residual, model.residual_caches.get()}};
    for (const auto& [config, store] : stacks) {
        const std::uint64_t layers = config->num_hidden_layers;
        const std::uint64_t kv_heads = config->num_key_value_heads;
        const std::uint64_t head_dim = config->head_dim();
        // The prompt's keys and values are always counted, since they exist while the caches are
        // filled. Example: 28 layers, batch 1, 2 kv heads, 100 positions, head_dim 128 and 2-byte
        // elements give 2 * 28 * 2 * 100 * 128 * 2 = 2,867,200 bytes.
        memory.needed =
            saturating_add(memory.needed, key_value_bytes(layers, batch, kv_heads, positions, head_dim, element));
        // The store says whether taking a cache of this shape allocates, and how many bytes of
        // free kept caches it would let go.
        const KvCacheStore::TakeFootprint take =
            store->footprint_of_take(layers, batch, kv_heads, capacity, head_dim, device);
        // Only a fresh allocation counts the capacity-sized caches; reusing a kept cache adds
        // nothing.
        if (take.allocates)
            memory.needed =
                saturating_add(memory.needed, key_value_bytes(layers, batch, kv_heads, capacity, head_dim, element));
        memory.released = saturating_add(memory.released, take.released);
    }
    return memory;
}

Result<void> check_cpu_generation_memory(const VoxCpm2Model& model, const PrefillPlan& plan, const ComputeDevice& device) {
    // The keys and values must fit the memory the system has available: a generation that grows
    // past it is ended by the system.
    const KeyValueMemory memory =
        key_value_memory(model, plan.batch, plan.positions, plan.capacity, plan.lengths.has_value(), device);
    // The released bytes are counted as available. This is saturating, so a huge release cannot
    // wrap the sum.
    std::optional<std::uint64_t> available = platform::available_physical_memory();
    if (available) *available = saturating_add(*available, memory.released);
    return check_generation_memory(memory.needed, available);
}

Result<GenerationState> prefill(const VoxCpm2Model& model, const ModelInputs& inputs, std::uint64_t max_steps,
                                const std::optional<std::vector<std::uint64_t>>& prefill_lengths) {
    const auto sizes = inputs.text_tokens.sizes();
    auto plan = plan_prefill(std::span<const std::int64_t>(sizes.data(), sizes.size()), max_steps, model.config.max_length,
                             prefill_lengths);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The device and dtype of the audio features decide both the cache sizing and where the caches
    // live.
    const ComputeDevice device{inputs.audio_feats.device(), inputs.audio_feats.scalar_type()};
    // Only a CPU device gets the memory check before prefill_on_cpu.
    if (device.device.is_cpu())
        if (auto fits = check_cpu_generation_memory(model, *plan, device); !fits) return std::unexpected(fits.error());
    return prefill_on_cpu(model, inputs, *plan);
}

Result<GenerationState> prefill_on_cpu(const VoxCpm2Model& model, const ModelInputs& inputs, const PrefillPlan& plan) {
    const auto& config = model.config;
    const auto& lm = config.lm_config;
    const std::uint64_t batch = plan.batch;
    const std::uint64_t positions = plan.positions;
    const std::uint64_t capacity = plan.capacity;
    const ComputeDevice device{inputs.audio_feats.device(), inputs.audio_feats.scalar_type()};

    auto encoded = prompt_patch_features(model, inputs);
    if (!encoded) return std::unexpected(encoded.error());
    // Projects the encoder features to the language model's width.
    const torch::Tensor feat = model.enc_to_lm_proj->forward(*encoded);
    // With use_mup the token embeddings are scaled by scale_emb; otherwise they stay unscaled.
    const double text_scale = lm.use_mup ? static_cast<double>(lm.scale_emb) : 1.0;
    const torch::Tensor text = model.base_lm->embed_tokens->forward(inputs.text_tokens) * text_scale;
    const torch::Tensor tm = inputs.text_mask.unsqueeze(2);
    const torch::Tensor am = inputs.audio_mask.unsqueeze(2);
    const torch::Tensor feat_audio = feat * am;
    // The masks choose per position: text positions take the scaled token embedding and audio
    // positions the projected patch feature. A position marked in both masks gets their sum.
    const torch::Tensor combined = text * tm + feat_audio;
    // The patch at the last prompt position, positions - 1, conditions the first solve.
    torch::Tensor prefix_cond =
        inputs.audio_feats.narrow(1, static_cast<std::int64_t>(positions - 1), 1).squeeze(1);

    auto base = model.base_lm->forward(combined, /*causal=*/true);
    if (!base) return std::unexpected(base.error());
    // At audio positions the base state passes through fsq_layer; at text positions it is kept as
    // is.
    const torch::Tensor enc_m = model.fsq_layer->forward(base->hidden) * am + base->hidden * tm;
    // The residual model's input is enc_m and the masked audio features, concatenated feature-wise
    // and projected.
    const torch::Tensor res_in = model.fusion_concat_proj->forward(torch::cat({enc_m, feat_audio}, 2));
    auto residual = model.residual_lm->forward(res_in, /*causal=*/true);
    if (!residual) return std::unexpected(residual.error());

    const MiniCpm4Config residual_config = config.residual_lm_config();
    // Each cache is taken at the plan's capacity, so later cached steps have room past the prompt.
    // It is then filled with the prompt's keys and values from the forward pass.
    auto base_cache = model.base_caches->take(lm.num_hidden_layers, batch, lm.num_key_value_heads, capacity, lm.head_dim(), device);
    if (!base_cache) return std::unexpected(base_cache.error());
    if (auto ok = base_cache->prefill(base->kv); !ok) return std::unexpected(ok.error());
    auto residual_cache = model.residual_caches->take(residual_config.num_hidden_layers, batch, residual_config.num_key_value_heads,
                                          capacity, residual_config.head_dim(), device);
    if (!residual_cache) return std::unexpected(residual_cache.error());
    if (auto ok = residual_cache->prefill(residual->kv); !ok) return std::unexpected(ok.error());

    torch::Tensor lm_hidden;
    torch::Tensor res_hidden;
    std::optional<torch::Tensor> padding_mask;
    // With per-row lengths, each row seeds from its own seed_position. The padding mask is built
    // only when plan.padded() holds.
    if (plan.lengths) {
        lm_hidden = seed_rows(enc_m, plan);
        res_hidden = seed_rows(residual->hidden, plan);
        if (plan.padded()) padding_mask = padding_mask_of(plan, inputs.audio_feats.device());
    } else {
        // Without lengths, every row seeds from the last prompt position.
        lm_hidden = enc_m.select(1, static_cast<std::int64_t>(positions - 1));
        res_hidden = residual->hidden.select(1, static_cast<std::int64_t>(positions - 1));
    }
    // The caches move into the state, which carries them from step to step.
    return GenerationState{std::move(lm_hidden), std::move(res_hidden), std::move(prefix_cond),
                           std::move(padding_mask), std::move(*base_cache), std::move(*residual_cache)};
}

}  // namespace tessalin
