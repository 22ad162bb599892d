#pragma once

// The position layout of the model's inputs: one row per sequence, built on the host, then
// padded and uploaded as a batch.
//
//   reference start   103   text 1  audio 0  zero patch
//   reference frames  0     text 0  audio 1  the reference patches
//   reference end     104   text 1  audio 0  zero patch
//   text              ids   text 1  audio 0  zero patches
//   text end          101   text 1  audio 0  zero patch
//   prompt audio      0     text 0  audio 1  the prompt-audio patches

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <torch/types.h>

#include "tensor/compute_device.hpp"
#include "voxcpm2/model/model_inputs.hpp"

namespace tessalin {

inline constexpr std::int64_t kReferenceStartToken = 103;
inline constexpr std::int64_t kReferenceEndToken = 104;
inline constexpr std::int64_t kTextEndToken = 101;

// The host lists of one sequence.
struct InputRow {
    std::vector<std::int64_t> ids;
    std::vector<float> text_mask;
    std::vector<float> audio_mask;
    std::vector<torch::Tensor> feature_blocks;  // [n, P, F] each, in position order

    std::uint64_t length() const { return ids.size(); }
};

// One sequence: the optional reference span (patches [n_ref, P, F]), the text ids with the
// text-end token, and the optional prompt-audio patches [n_p, P, F]. Zero patches are made with
// `patch_options` (the model's device and element type).
InputRow input_row(std::span<const std::int64_t> text_ids, const std::optional<torch::Tensor>& reference,
                   const std::optional<torch::Tensor>& prompt_audio, std::int64_t patch_size, std::int64_t feat_size,
                   const torch::TensorOptions& patch_options);

// The rows as one batch, each padded at its end to the longest row (id 0, masks 0, zero
// patches): ids int64 [B, S], masks and features in the device's element type.
ModelInputs upload_rows(const std::vector<InputRow>& rows, std::int64_t patch_size, std::int64_t feat_size,
                        const ComputeDevice& device);

}  // namespace tessalin
