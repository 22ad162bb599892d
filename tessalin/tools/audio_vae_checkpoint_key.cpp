/*
 * Translates an audio VAE checkpoint key with named parts (first, blocks.N, res1 to res3, snake,
 * down or up, last, sr_cond_layers) into a key made of numbered block positions, or gives nullopt
 * when any part is unknown. The path is consumed left to right by stripping string_view prefixes:
 * the entry point picks encoder or decoder, those pick a block and its index, and residual units
 * end in residual_unit_key. Each level returns nullopt at the first piece it does not know, and
 * whatever text follows the last matched prefix is appended unchanged.
 */
#include "tools/audio_vae_checkpoint_key.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tessalin {

namespace {

// Reads a decimal block index at the start of `text` followed by '.', and drops both.
std::optional<std::uint64_t> take_index(std::string_view& text) {
    // Stops at the first non-digit; at least one digit and a following '.' are needed, so a bare
    // "3" or ".x" yields nullopt and leaves text untouched.
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits >= text.size() || text[digits] != '.') return std::nullopt;
    text.remove_prefix(digits + 1);
    return value;
}

// Consumes head only on a match, so callers can try several prefixes in turn on the same view.
bool take(std::string_view& text, std::string_view head) {
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    return true;
}

// A residual unit's member ("snake1.alpha", "conv1.conv.weight", ...) as "<sub-index>.<rest>".
std::optional<std::string> residual_unit_key(std::string_view member) {
    // The index in this array is the unit's sub-position, with snake1 at 0, conv1 at 1, snake2 at
    // 2 and conv2 at 3; the inner "conv." level is dropped.
    constexpr std::array<std::string_view, 4> kMembers{"snake1.", "conv1.conv.", "snake2.", "conv2.conv."};
    for (std::size_t i = 0; i < kMembers.size(); ++i)
        if (take(member, kMembers[i])) return fmt::format("{}.{}", i, member);
    return std::nullopt;
}

// A block's residual-unit member ("res2.conv1.conv.weight", ...) under the block's key: the
// units res1 to res3 sit at positions first_unit to first_unit + 2 inside the block.
std::optional<std::string> residual_units_key(std::string_view rest, const std::string& block_key, int first_unit) {
    // With first_unit 2, "res2.conv1.conv.weight" under block key K becomes
    // "K.block.3.block.1.weight"; a known res prefix with an unknown member gives nullopt.
    for (int unit = 1; unit <= 3; ++unit) {
        if (!take(rest, fmt::format("res{}.", unit))) continue;
        const auto member = residual_unit_key(rest);
        if (!member) return std::nullopt;
        return fmt::format("{}.block.{}.block.{}", block_key, first_unit + unit - 1, *member);
    }
    return std::nullopt;
}

// Encoder block N maps to encoder.block.N+1 because position 0 holds the first conv; inside a
// block, residual units sit at 0 to 2, the snake at 3 and the downsampling conv at 4. Encoder
// block indices carry no upper bound.
std::optional<std::string> encoder_key(std::string_view rest) {
    if (take(rest, "first.conv.")) return fmt::format("encoder.block.0.{}", rest);
    if (take(rest, "fc_mu.conv.")) return fmt::format("encoder.fc_mu.{}", rest);
    if (take(rest, "fc_logvar.conv.")) return fmt::format("encoder.fc_logvar.{}", rest);
    if (!take(rest, "blocks.")) return std::nullopt;
    const auto block = take_index(rest);
    if (!block) return std::nullopt;
    if (take(rest, "snake.")) return fmt::format("encoder.block.{}.block.3.{}", *block + 1, rest);
    if (take(rest, "down.conv.")) return fmt::format("encoder.block.{}.block.4.{}", *block + 1, rest);
    return residual_units_key(rest, fmt::format("encoder.block.{}", *block + 1), 0);
}

// Decoder positions are 0 and 1 for the first depthwise and pointwise convs, 2 to 7 for blocks 0
// to 5, 8 for the output snake and 9 for the last conv. Inside a block: snake 0, up conv 1,
// residual units 2 to 4. E.g. "blocks.1.res2.conv1.conv.weight" gives
// "decoder.model.3.block.3.block.1.weight".
std::optional<std::string> decoder_key(std::string_view rest) {
    if (take(rest, "first.dw.conv.")) return fmt::format("decoder.model.0.{}", rest);
    if (take(rest, "first.pw.conv.")) return fmt::format("decoder.model.1.{}", rest);
    if (take(rest, "snake_out.")) return fmt::format("decoder.model.8.{}", rest);
    if (take(rest, "last.conv.")) return fmt::format("decoder.model.9.{}", rest);
    // Layers 0 to 5 land at sr_cond_model positions 2 to 7; a larger index gives nullopt.
    if (take(rest, "sr_cond_layers.")) {
        const auto layer = take_index(rest);
        if (!layer || *layer > 5) return std::nullopt;
        return fmt::format("decoder.sr_cond_model.{}.{}", *layer + 2, rest);
    }
    if (!take(rest, "blocks.")) return std::nullopt;
    const auto block = take_index(rest);
    if (!block || *block > 5) return std::nullopt;
    if (take(rest, "snake.")) return fmt::format("decoder.model.{}.block.0.{}", *block + 2, rest);
    if (take(rest, "up.conv.")) return fmt::format("decoder.model.{}.block.1.{}", *block + 2, rest);
    return residual_units_key(rest, fmt::format("decoder.model.{}", *block + 2), 2);
}

}  // namespace

// Paths starting with neither "encoder." nor "decoder." have no mapping.
std::optional<std::string> audio_vae_checkpoint_key(std::string_view path) {
    if (take(path, "encoder.")) return encoder_key(path);
    if (take(path, "decoder.")) return decoder_key(path);
    return std::nullopt;
}

}  // namespace tessalin
