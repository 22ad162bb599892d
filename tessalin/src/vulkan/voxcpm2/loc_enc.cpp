/*
 * Builds the device patch encoder from a model tree's parameters and records its passes. The token
 * buffer only grows. When a call needs more sequences than it holds, it is reserved again and the
 * special token rows are rewritten for every sequence. Each forward then writes only the frame
 * rows, runs the stack, and projects the summary rows.
 */
#include "vulkan/voxcpm2/loc_enc.hpp"

#include <vector>

#include "vulkan/kernels/launch.hpp"
#include "vulkan/kernels/weight_rows.hpp"

namespace tessalin::vulkan {

// Each device parameter is looked up in turn, and the first failure is returned. The fields are
// filled only once all lookups have succeeded.
Result<DeviceLocEnc> DeviceLocEnc::create(const VoxCpmLocEnc& encoder, const Linear& to_lm,
                                          const DeviceWeights& weights, std::uint32_t patch_size) {
    DeviceLocEnc device;
    auto stack = DeviceMiniCpm::create(*encoder.encoder, weights);
    if (!stack) return std::unexpected(stack.error());
    auto in_proj = device_linear(weights, *encoder.in_proj, "feat_encoder.in_proj");
    if (!in_proj) return std::unexpected(in_proj.error());
    auto projection = device_linear(weights, to_lm, "enc_to_lm_proj");
    if (!projection) return std::unexpected(projection.error());
    auto special = device_matrix(weights, encoder.special_token, "feat_encoder.special_token");
    if (!special) return std::unexpected(special.error());
    device.stack_ = std::move(*stack);
    device.in_proj_ = std::move(*in_proj);
    device.to_lm_ = std::move(*projection);
    device.special_token_ = std::move(*special);
    device.patch_size_ = patch_size;
    device.width_ = static_cast<std::uint32_t>(encoder.hidden_dim);
    return device;
}

Result<void> DeviceLocEnc::reserve(CommandStream& stream, std::uint32_t count) {
    const std::uint32_t tokens = patch_size_ + 1;
    // Enough sequences already carry their special token, so nothing is reserved or written.
    if (count <= token_sequences_) return {};
    const std::uint64_t elements = std::uint64_t{count} * tokens * width_;
    auto reserved = tokens_.reserve(stream, elements);
    if (!reserved) return std::unexpected(reserved.error());
    if (auto r = stream_.reserve(stream, elements); !r) return std::unexpected(r.error());
    // Token 0 of every sequence is the special token, for good.
    std::vector<std::uint32_t> pairs;
    pairs.reserve(2 * std::size_t{count});
    // Each sequence s gets the pair (its token-0 row, special token row 0). For example, with P =
    // 4 there are 5 tokens per sequence, giving rows 0, 5, 10, ...
    for (std::uint32_t s = 0; s < count; ++s) pairs.insert(pairs.end(), {s * tokens, 0u});
    auto pair_buffer = pairs_.reserve(stream, pairs.size());
    if (!pair_buffer) return std::unexpected(pair_buffer.error());
    upload(stream, pair_buffer->view, std::as_bytes(std::span(pairs)));
    // All count sequences are written, not only the new ones, with scale 1 so the special token
    // goes in unchanged.
    record_weight_rows(stream, special_token_, special_token_.parts.front(), pair_buffer->view, 0, count, 1.0f,
                       Activations::packed(reserved->view, count * tokens, width_));
    token_sequences_ = count;
    return {};
}

Result<void> DeviceLocEnc::forward(CommandStream& stream, const Activations& patches, std::uint32_t count,
                                   const Activations& out) {
    // A count of zero records nothing and leaves out as it was.
    if (count == 0) return {};
    if (auto reserved = reserve(stream, count); !reserved) return reserved;
    const std::uint32_t tokens = patch_size_ + 1;
    const Activations all = tokens_.rows(count * tokens, width_);
    // Frame p of patch s is token 1 + p of sequence s.
    Activations frames = all;
    // The offset of one row skips token 0. The groups of P rows with a stride of P + 1 rows place
    // patch s's frames at rows s * (P + 1) + 1 onward, leaving the special tokens in place.
    frames.offset = width_;
    frames.rows = count * patch_size_;
    frames.group_rows = patch_size_;
    frames.group_stride = std::uint64_t{tokens} * width_;
    in_proj_.record(stream, LinearInput{patches}, LinearOutput{frames});
    const Activations encoded = stream_.rows(count * tokens, width_);
    if (auto ran = stack_.forward(stream, all, encoded, count, tokens, false); !ran) return ran;
    // A row stride of P + 1 tokens picks token 0 of each sequence, the special token's output, as
    // that patch's summary.
    Activations summaries = encoded;
    summaries.rows = count;
    summaries.row_stride = tokens * width_;
    to_lm_.record(stream, stack_.normed(summaries), LinearOutput{out});
    return {};
}

}  // namespace tessalin::vulkan
