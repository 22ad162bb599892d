#pragma once

// The host's part of a generation's prefill, the same for every device: the checks of the
// inputs, the capacity of the key/value caches, the positions that seed the first step, and the
// mask of a padded batch's prompt positions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

struct PrefillPlan {
    std::uint64_t batch = 0;      // B
    std::uint64_t positions = 0;  // S, the prompt positions of every row
    std::uint64_t capacity = 0;   // positions of each key/value cache: max(max_length, S + max_steps)
    // The real length of every row of a right-padded batch (each in 1..S); none for inputs that
    // were not given per-row lengths.
    std::optional<std::vector<std::uint64_t>> lengths;

    // The position whose states seed row b's first step: its last real one.
    std::uint64_t seed_position(std::size_t row) const;
    // Some row is shorter than S, so its cached steps must not attend to its padding.
    bool padded() const;
    // B x capacity entries, row after row: 1 at the padded positions lengths[b]..S-1 of each row,
    // 0 elsewhere. Only for a padded plan; made when the device builds its mask (after the memory
    // check: it is as large as B times the cache capacity).
    std::vector<std::uint8_t> padding_mask() const;
};

// Checks the inputs, given by the sizes of their token tensor [B, S], and the per-row lengths,
// and works out the plan of a generation of up to `max_steps` patches for a model of
// `max_length` positions. Fails for inputs without positions and for lengths that do not fit
// the batch.
Result<PrefillPlan> plan_prefill(std::span<const std::int64_t> token_sizes, std::uint64_t max_steps,
                                 std::uint64_t max_length, const std::optional<std::vector<std::uint64_t>>& lengths);

}  // namespace tessalin
