/*
 * Turns one sequence's text ids and optional reference and prompt-audio patches into host lists of
 * ids, masks and feature blocks, then pads a set of such rows to one length and uploads them as
 * batch tensors. input_row appends every span to ids, both masks and feature_blocks together, so
 * position k of each list describes the same slot. upload_rows relies on that to copy the lists
 * into rows of zero tensors and to concatenate the blocks along positions.
 */
#include "voxcpm2/wrapper/input_rows.hpp"

#include <algorithm>

#include <torch/types.h>

namespace tessalin {

namespace {

void append(std::vector<float>& list, std::size_t count, float value) { list.insert(list.end(), count, value); }

}  // namespace

// With 3 reference patches, 5 text ids and 2 prompt patches, the row is 1+3+1 + 5+1 + 2 = 13
// positions. Its blocks hold 1, 3, 1, 6 and 2 patches, also 13.
InputRow input_row(std::span<const std::int64_t> text_ids, const std::optional<torch::Tensor>& reference,
                   const std::optional<torch::Tensor>& prompt_audio, std::int64_t patch_size, std::int64_t feat_size,
                   const torch::TensorOptions& patch_options) {
    InputRow row;
    auto zeros = [&](std::size_t count) {
        return torch::zeros({static_cast<std::int64_t>(count), patch_size, feat_size}, patch_options);
    };
    if (reference) {
        const auto n_ref = static_cast<std::size_t>(reference->size(0));
        row.ids.push_back(kReferenceStartToken);
        // Reference frames take id 0, one per patch in the reference's first dimension, so the ids
        // and the patches stay the same length.
        row.ids.insert(row.ids.end(), n_ref, 0);
        row.ids.push_back(kReferenceEndToken);
        row.text_mask.push_back(1.0f);
        append(row.text_mask, n_ref, 0.0f);
        row.text_mask.push_back(1.0f);
        row.audio_mask.push_back(0.0f);
        append(row.audio_mask, n_ref, 1.0f);
        row.audio_mask.push_back(0.0f);
        row.feature_blocks.push_back(zeros(1));
        row.feature_blocks.push_back(*reference);
        row.feature_blocks.push_back(zeros(1));
    }
    row.ids.insert(row.ids.end(), text_ids.begin(), text_ids.end());
    row.ids.push_back(kTextEndToken);
    append(row.text_mask, text_ids.size() + 1, 1.0f);
    append(row.audio_mask, text_ids.size() + 1, 0.0f);
    row.feature_blocks.push_back(zeros(text_ids.size() + 1));
    if (prompt_audio) {
        const auto n_p = static_cast<std::size_t>(prompt_audio->size(0));
        row.ids.insert(row.ids.end(), n_p, 0);
        append(row.text_mask, n_p, 0.0f);
        append(row.audio_mask, n_p, 1.0f);
        row.feature_blocks.push_back(*prompt_audio);
    }
    return row;
}

ModelInputs upload_rows(const std::vector<InputRow>& rows, std::int64_t patch_size, std::int64_t feat_size,
                        const ComputeDevice& device) {
    std::uint64_t longest = 0;
    for (const auto& row : rows) longest = std::max(longest, row.length());
    const auto batch = static_cast<std::int64_t>(rows.size());
    const auto positions = static_cast<std::int64_t>(longest);
    // Padding costs nothing in ids and masks: these tensors start as zeros, and each row fills
    // only its first length entries.
    auto ids = torch::zeros({batch, positions}, torch::kInt64);
    auto text_mask = torch::zeros({batch, positions}, torch::kFloat32);
    auto audio_mask = torch::zeros({batch, positions}, torch::kFloat32);
    const auto patch_options = torch::TensorOptions().device(device.device).dtype(device.dtype);
    std::vector<torch::Tensor> features;
    features.reserve(rows.size());
    for (std::int64_t b = 0; b < batch; ++b) {
        const InputRow& row = rows[static_cast<std::size_t>(b)];
        const auto length = static_cast<std::int64_t>(row.length());
        // The host tensors are made on the CPU and are contiguous, so row b starts at offset b *
        // positions in the raw buffer.
        std::copy(row.ids.begin(), row.ids.end(), ids.data_ptr<std::int64_t>() + b * positions);
        std::copy(row.text_mask.begin(), row.text_mask.end(), text_mask.data_ptr<float>() + b * positions);
        std::copy(row.audio_mask.begin(), row.audio_mask.end(), audio_mask.data_ptr<float>() + b * positions);
        std::vector<torch::Tensor> blocks = row.feature_blocks;
        // Each row's features must reach exactly positions patches so that torch::stack sees equal
        // shapes. The trailing zero patches line up with the zero ids and masks.
        if (length < positions) blocks.push_back(torch::zeros({positions - length, patch_size, feat_size}, patch_options));
        features.push_back(blocks.size() == 1 ? blocks.front() : torch::cat(blocks, 0));
    }
    return ModelInputs{
        .text_tokens = ids.to(device.device),
        .text_mask = text_mask.to(device.device, device.dtype),
        .audio_feats = torch::stack(features, 0).to(device.device, device.dtype),
        .audio_mask = audio_mask.to(device.device, device.dtype),
    };
}

}  // namespace tessalin
