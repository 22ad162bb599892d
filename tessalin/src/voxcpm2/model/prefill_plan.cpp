/*
 * Works out a generation's prefill on the host. plan_prefill checks the token sizes and the
 * optional per-row lengths, then sets the key/value cache capacity. The plan then gives each row's
 * seed position and whether, and where, its prompt padding must be masked.
 */
#include "voxcpm2/model/prefill_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessalin {

namespace {

Result<void> check_lengths(const std::vector<std::uint64_t>& lengths, std::uint64_t batch, std::uint64_t positions) {
    // There must be exactly one length per row, each between 1 and S.
    if (lengths.size() != batch)
        return std::unexpected(VoxCpmError::other(
            fmt::format("prefill lengths name {} rows for a batch of {}", lengths.size(), batch)));
    for (std::uint64_t length : lengths)
        if (length == 0 || length > positions)
            return std::unexpected(VoxCpmError::other(
                fmt::format("a prefill length of {} lies outside the {} prompt positions", length, positions)));
    return {};
}

}  // namespace

std::uint64_t PrefillPlan::seed_position(std::size_t row) const {
    // Example: a row of length 5 seeds from position 4. Without lengths, every row seeds from S -
    // 1.
    return lengths ? (*lengths)[row] - 1 : positions - 1;
}

bool PrefillPlan::padded() const {
    // Lengths that all equal S do not count as padding.
    return lengths && std::any_of(lengths->begin(), lengths->end(), [&](std::uint64_t l) { return l != positions; });
}

std::vector<std::uint8_t> PrefillPlan::padding_mask() const {
    std::vector<std::uint8_t> mask(batch * capacity, 0);
    if (!lengths) return mask;
    for (std::size_t b = 0; b < lengths->size(); ++b)
        std::fill(mask.begin() + b * capacity + (*lengths)[b], mask.begin() + b * capacity + positions, 1);
    return mask;
}

Result<PrefillPlan> plan_prefill(std::span<const std::int64_t> token_sizes, std::uint64_t max_steps,
                                 std::uint64_t max_length, const std::optional<std::vector<std::uint64_t>>& lengths) {
    // Needs at least the sizes [B, S], with S of 1 or more.
    if (token_sizes.size() < 2 || token_sizes[1] < 1)
        return std::unexpected(VoxCpmError::other("the model inputs hold no positions"));
    PrefillPlan plan;
    plan.batch = static_cast<std::uint64_t>(token_sizes[0]);
    plan.positions = static_cast<std::uint64_t>(token_sizes[1]);
    if (lengths)
        if (auto ok = check_lengths(*lengths, plan.batch, plan.positions); !ok) return std::unexpected(ok.error());
    // Example: S 100 and max_steps 500 give 4096 when max_length is 4096, but 600 when max_length
    // is 512.
    plan.capacity = std::max<std::uint64_t>(max_length, plan.positions + max_steps);
    plan.lengths = lengths;
    return plan;
}

}  // namespace tessalin
