/*
 * Sets up a generation from a host prompt. The prompt is turned into host arrays (masks, audio
 * patches, embedding pairs grouped by table part), uploaded, and run once through both language
 * models. Along the way, buffers are reused once their contents have been read. The prefill
 * buffers and the step buffers are reserved together, and the key/value caches are taken from the
 * model's stores. The step buffers end up holding each row's seed states. The returned state only
 * views those buffers, so it is valid while the model's buffers are not reserved anew.
 */
#include "vulkan/voxcpm2/generation_state.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <torch/types.h>

#include "vulkan/kernels/launch.hpp"
#include "vulkan/kernels/masked_sum.hpp"
#include "vulkan/kernels/weight_rows.hpp"

namespace tessalin::vulkan {

namespace {

// Activations are f32, so byte offsets are element counts times this.
constexpr std::uint64_t kBytes = sizeof(float);

// The prompt as host values: which positions carry audio, each position's embedding row, and
// the masks.
struct HostPrompt {
    std::vector<std::uint32_t> audio_rows;  // rows b * S + s whose audio mask is set, in order
    std::vector<float> audio_patches;       // their patches, [audio rows, P, D]
    std::vector<float> masks;               // [B * S, 2]: text, audio
    std::vector<float> last_patch;          // [B, P, D]: each row's patch at position S - 1
    // Embedding pairs (row, table row within its part), grouped by the table part: part i has
    // entries part_first[i] .. part_first[i + 1] - 1.
    std::vector<std::uint32_t> pairs;
    std::vector<std::uint32_t> part_first;
};

// Fails only when a token id lies outside the embedding table. Rows are visited in b * S + s
// order, so audio_rows is increasing.
Result<HostPrompt> host_prompt(const ModelInputs& inputs, const WeightMatrix& table) {
    c10::InferenceMode inference;
    const torch::Tensor tokens = inputs.text_tokens.to(torch::kCPU, torch::kInt64).contiguous();
    const torch::Tensor text_mask = inputs.text_mask.to(torch::kCPU, torch::kFloat32).contiguous();
    const torch::Tensor audio_mask = inputs.audio_mask.to(torch::kCPU, torch::kFloat32).contiguous();
    const torch::Tensor feats = inputs.audio_feats.to(torch::kCPU, torch::kFloat32).contiguous();
    // The number of rows is B * S, the positions are S, and patch_values is P * D.
    const std::int64_t rows = tokens.numel();
    const std::int64_t patch_values = feats.size(2) * feats.size(3);
    const std::int64_t positions = tokens.size(1);
    HostPrompt prompt;
    const std::int64_t* ids = tokens.data_ptr<std::int64_t>();
    const float* tm = text_mask.data_ptr<float>();
    const float* am = audio_mask.data_ptr<float>();
    const float* patches = feats.data_ptr<float>();
    prompt.masks.reserve(2 * static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        prompt.masks.insert(prompt.masks.end(), {tm[r], am[r]});
        // Any nonzero audio mask marks an audio position; its patch is copied out in full.
        if (am[r] != 0.0f) {
            prompt.audio_rows.push_back(static_cast<std::uint32_t>(r));
            prompt.audio_patches.insert(prompt.audio_patches.end(), patches + r * patch_values,
                                        patches + (r + 1) * patch_values);
        }
        // The row ending each batch row, for example r = 7, 15, ... when S = 8, gives that row's
        // last patch whatever its masks.
        if (r % positions == positions - 1)
            prompt.last_patch.insert(prompt.last_patch.end(), patches + r * patch_values,
                                     patches + (r + 1) * patch_values);
    }
    // For each table part, the (row, local table row) pairs are collected, and part_first records
    // where that part's pairs start. For example, with parts of 1000 rows, id 1500 becomes pair
    // (r, 500) in part 1.
    for (const WeightPart& part : table.parts) {
        prompt.part_first.push_back(static_cast<std::uint32_t>(prompt.pairs.size() / 2));
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t id = ids[r];
            if (id >= part.first_row && id < std::int64_t{part.first_row} + part.rows)
                prompt.pairs.insert(prompt.pairs.end(),
                                    {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(id - part.first_row)});
        }
    }
    // This final entry closes the last part's range, so part i always has part_first[i + 1] -
    // part_first[i] pairs.
    prompt.part_first.push_back(static_cast<std::uint32_t>(prompt.pairs.size() / 2));
    // Every row should have exactly one pair; when the count differs, the first id outside [0,
    // table rows) is reported.
    if (prompt.pairs.size() != 2 * static_cast<std::size_t>(rows)) {
        for (std::int64_t r = 0; r < rows; ++r)
            if (ids[r] < 0 || ids[r] >= table.rows)
                return std::unexpected(VoxCpmError::other(
                    fmt::format("token id {} lies outside the embedding table of {} rows", ids[r], table.rows)));
    }
    return prompt;
}

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
    return std::as_bytes(std::span(values));
}

// Reserves each (buffer, elements) pair, stopping at the first failure.
Result<void> reserve_all(CommandStream& stream, std::initializer_list<std::pair<WorkBuffer*, std::uint64_t>> buffers) {
    for (const auto& [buffer, elements] : buffers)
        if (auto reserved = buffer->reserve(stream, elements); !reserved) return std::unexpected(reserved.error());
    return {};
}

}  // namespace

Result<DeviceGenerationState> prefill(CommandStream& stream, DeviceVoxCpm2Model& model, const ModelInputs& inputs,
                                      const PrefillPlan& plan) {
    const VoxCpm2Config& config = model.tree.config;
    // The inputs must be the B by S shape the plan was made for; audio_feats needs four dimensions
    // because P and D are read from dimensions 2 and 3.
    if (inputs.audio_feats.dim() != 4 || inputs.text_tokens.dim() != 2 ||
        inputs.text_tokens.size(0) != static_cast<std::int64_t>(plan.batch) ||
        inputs.text_tokens.size(1) != static_cast<std::int64_t>(plan.positions))
        return std::unexpected(VoxCpmError::other("the model inputs do not match their prefill plan"));
    // Counts are narrowed to 32 bits below, so the capacity and B * S must fit.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (plan.capacity > kMost || plan.batch * plan.positions > kMost)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "a prefill of {} x {} positions into key/value caches of {}", plan.batch, plan.positions, plan.capacity)));
    const auto batch = static_cast<std::uint32_t>(plan.batch);
    const auto positions = static_cast<std::uint32_t>(plan.positions);
    const auto capacity = static_cast<std::uint32_t>(plan.capacity);
    // Each row's real length: the cached steps attend to none of the positions past it.
    std::vector<std::uint32_t> lengths;
    // A row whose seed position is 6 has length 7, and its last real position is b * S + 6.
    for (std::uint32_t b = 0; b < batch; ++b) lengths.push_back(static_cast<std::uint32_t>(plan.seed_position(b)) + 1);
    auto prompt = host_prompt(inputs, model.embed_tokens);
    if (!prompt) return std::unexpected(prompt.error());

    const std::uint32_t rows = batch * positions;
    const auto audio = static_cast<std::uint32_t>(prompt->audio_rows.size());
    const auto width = static_cast<std::uint32_t>(config.lm_config.hidden_size);
    const auto frames = static_cast<std::uint32_t>(config.patch_size);
    const auto features = static_cast<std::uint32_t>(config.feat_dim);
    const std::uint64_t patch_values = std::uint64_t{frames} * features;
    const std::uint64_t row_elements = std::uint64_t{rows} * width;
    auto& p = model.prefill;
    auto& s = model.steps;
    // The prefill buffers are sized for all B * S rows. joined holds two halves of width H per
    // row. The step buffers hold one row per batch row, and patch holds B * P frames.
    if (auto reserved = reserve_all(stream, {{&p.patches, audio * patch_values},
                                             {&p.features, std::uint64_t{audio} * width},
                                             {&p.spread, row_elements},
                                             {&p.text, row_elements},
                                             {&p.entries, prompt->pairs.size()},
                                             {&p.masks, prompt->masks.size()},
                                             {&p.combined, row_elements},
                                             {&p.states, row_elements},
                                             {&p.quantized, row_elements},
                                             {&p.joined, 2 * row_elements},
                                             {&s.lengths, batch},
                                             {&s.fused, std::uint64_t{batch} * 2 * width},
                                             {&s.residual, std::uint64_t{batch} * width},
                                             {&s.patch, batch * patch_values},
                                             {&s.base_stream, std::uint64_t{batch} * width},
                                             {&s.residual_input, std::uint64_t{batch} * width}});
        !reserved)
        return std::unexpected(reserved.error());

    const MiniCpm4Config& lm = config.lm_config;
    const MiniCpm4Config residual_config = config.residual_lm_config();
    // Both caches have the plan's capacity and batch; the residual cache takes its layer and head
    // shape from residual_lm_config.
    auto base_cache = model.base_caches.take(
        stream, CacheShape{static_cast<std::uint32_t>(lm.num_hidden_layers), batch,
                           static_cast<std::uint32_t>(lm.num_key_value_heads), capacity,
                           static_cast<std::uint32_t>(lm.head_dim())});
    if (!base_cache) return std::unexpected(base_cache.error());
    auto residual_cache = model.residual_caches.take(
        stream, CacheShape{static_cast<std::uint32_t>(residual_config.num_hidden_layers), batch,
                           static_cast<std::uint32_t>(residual_config.num_key_value_heads), capacity,
                           static_cast<std::uint32_t>(residual_config.head_dim())});
    if (!residual_cache) return std::unexpected(residual_cache.error());

    // The last prompt patch goes straight into the step patch buffer, so the first step treats it
    // as the previous patch.
    upload(stream, p.masks.view(), bytes_of(prompt->masks));
    upload(stream, p.entries.view(), bytes_of(prompt->pairs));
    upload(stream, s.lengths.view(), bytes_of(lengths));
    upload(stream, s.patch.view(), bytes_of(prompt->last_patch));

    // The audio positions' features, spread to their positions (zeros at the others).
    stream.fill(p.spread.view(), 0);
    // With no audio positions, the encoder is skipped and spread stays all zeros.
    if (audio > 0) {
        upload(stream, p.patches.view(), bytes_of(prompt->audio_patches));
        const Activations patches = p.patches.rows(audio * frames, features);
        if (auto encoded = model.feat_encoder.forward(stream, patches, audio, p.features.rows(audio, width)); !encoded)
            return std::unexpected(encoded.error());
        const std::uint64_t row_bytes = std::uint64_t{width} * kBytes;
        // Consecutive audio rows are copied as one run. For example, audio_rows {3, 4, 5, 9} gives
        // two copies: features rows 0..2 to spread rows 3..5, and row 3 to row 9.
        for (std::uint32_t first = 0; first < audio;) {
            std::uint32_t end = first + 1;
            while (end < audio && prompt->audio_rows[end] == prompt->audio_rows[end - 1] + 1) ++end;
            stream.copy(p.features.view().slice(first * row_bytes, (end - first) * row_bytes),
                        p.spread.view().slice(prompt->audio_rows[first] * row_bytes, (end - first) * row_bytes));
            first = end;
        }
    }

    // combined = embed(tokens) * scale * text mask + features * audio mask
    const Activations text = p.text.rows(rows, width);
    const Activations spread = p.spread.rows(rows, width);
    // Each table part writes the rows of its own pair range, scaled by text_scale. Together the
    // parts cover every row, since host_prompt gave each row one pair.
    for (std::size_t i = 0; i < model.embed_tokens.parts.size(); ++i)
        record_weight_rows(stream, model.embed_tokens, model.embed_tokens.parts[i], p.entries.view(),
                           prompt->part_first[i], prompt->part_first[i + 1] - prompt->part_first[i], model.text_scale,
                           text);
    const Activations combined = p.combined.rows(rows, width);
    record_masked_sum(stream, p.masks.view(), MaskedTerm{text, PositionMask::Text},
                      MaskedTerm{spread, PositionMask::Audio}, combined);

    // The base model, its final norm (into the text rows, free again) and the quantized mix.
    const Activations states = p.states.rows(rows, width);
    if (auto ran = model.base_lm.forward(stream, combined, states, batch, positions, true, &*base_cache); !ran)
        return std::unexpected(ran.error());
    // The text embeddings are not read after the masked sum above, so their buffer takes the final
    // norm.
    const Activations normed = text;
    model.base_lm.record_norm(stream, states, normed);
    const Activations quantized = p.quantized.rows(rows, width);
    if (auto ran = model.record_scalar_quantizer(stream, LinearInput{normed}, quantized); !ran)
        return std::unexpected(ran.error());
    // joined is [rows, 2H]. Its left half gets the quantized state at audio positions and the
    // normed state at text positions. Its right half gets the spread audio features, masked to
    // audio positions.
    const Activations joined = p.joined.rows(rows, 2 * width);
    Activations mixed = joined;
    mixed.cols = width;
    Activations audio_half = mixed;
    audio_half.offset = width;
    record_masked_sum(stream, p.masks.view(), MaskedTerm{quantized, PositionMask::Audio},
                      MaskedTerm{normed, PositionMask::Text}, mixed);
    record_masked_sum(stream, p.masks.view(), MaskedTerm{spread, PositionMask::Audio}, std::nullopt, audio_half);

    // The residual model over fusion_concat_proj of the two, into the rows the base model used.
    model.fusion_concat_proj.record(stream, LinearInput{joined}, LinearOutput{combined});
    // combined and states are reused here because the base model's outputs are no longer read. The
    // residual model's stream overwrites the base states.
    if (auto ran = model.residual_lm.forward(stream, combined, states, batch, positions, true, &*residual_cache); !ran)
        return std::unexpected(ran.error());

    // The seed states: each row's last real position.
    const std::uint64_t row_bytes = std::uint64_t{width} * kBytes;
    for (std::uint32_t b = 0; b < batch; ++b) {
        // For example, with S = 8, b = 1 and length 5, last is row 12. The left half of that
        // joined row becomes lm_hidden of batch row 1, and the residual state at row 12 becomes
        // its residual.
        const std::uint64_t last = std::uint64_t{b} * positions + lengths[b] - 1;
        stream.copy(p.joined.view().slice(last * 2 * row_bytes, row_bytes), s.fused.view().slice(b * 2 * row_bytes, row_bytes));
        stream.copy(p.states.view().slice(last * row_bytes, row_bytes), s.residual.view().slice(b * row_bytes, row_bytes));
    }
    // The caches count all S prompt positions, padded rows included; the lengths in padding keep
    // later steps off the padded ones.
    if (auto ok = base_cache->filled(positions); !ok) return std::unexpected(ok.error());
    if (auto ok = residual_cache->filled(positions); !ok) return std::unexpected(ok.error());

    // Only the left half of fused is written here. The features half is written by each step's
    // encoder before fusion_concat_proj reads it.
    const Activations fused = s.fused.rows(batch, 2 * width);
    Activations lm_hidden = fused;
    lm_hidden.cols = width;
    Activations patch_features = lm_hidden;
    patch_features.offset = width;
    return DeviceGenerationState{.batch = batch,
                                 .positions = positions,
                                 .capacity = capacity,
                                 .base_cache = std::move(*base_cache),
                                 .residual_cache = std::move(*residual_cache),
                                 .lm_hidden = lm_hidden,
                                 .features = patch_features,
                                 .fused = fused,
                                 .residual = s.residual.rows(batch, width),
                                 .patch = s.patch.rows(batch * frames, features),
                                 .padding = DevicePadding{s.lengths.view(), positions}};
}

}  // namespace tessalin::vulkan
