/*
 * Maps the dotted keys of a separate audio-VAE checkpoint to AudioVae parameter paths. A key is
 * split at its dots, and its first part picks the encoder or the decoder rules. Those rules read
 * the numbered positions as decimals and build the new path with fmt. The residual-unit rule is
 * shared by both sides. Any part that is missing, is not a number, or is out of range gives
 * nullopt.
 */
#include "weights/audio_vae_keys.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tessalin {

namespace {

// Empty parts are kept. "a..b" gives "a", "", "b", and an empty key gives one empty part.
std::vector<std::string_view> split_dots(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(key.substr(start));
            return parts;
        }
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

// An unsigned decimal that fills the whole part; one leading '+' allowed.
std::optional<std::uint64_t> read_number(std::string_view part) {
    // A lone "+" leaves the part empty, so it is rejected.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test holds exactly when value * 10 + digit still fits in 64 bits, so the number can
        // never wrap.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The parts from `from` on are joined again with dots. When `from` is past the last part, the
// result is an empty string.
std::string rest_from(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string rest;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) rest += '.';
        rest += parts[i];
    }
    return rest;
}

class KeyParts {
public:
    explicit KeyParts(std::string_view key) : parts_(split_dots(key)) {}
    std::size_t size() const { return parts_.size(); }
    // Both accessors check bounds, so asking past the end gives false or nullopt rather than
    // reading out of range.
    bool is(std::size_t i, std::string_view literal) const { return i < parts_.size() && parts_[i] == literal; }
    std::optional<std::uint64_t> number(std::size_t i) const {
        return i < parts_.size() ? read_number(parts_[i]) : std::nullopt;
    }
    std::string rest(std::size_t from) const { return rest_from(parts_, from); }

private:
    std::vector<std::string_view> parts_;
};

// Encoder block n (n of 1 or more) becomes blocks n-1. Inner sub-blocks 0 to 2 become res1 to
// res3, 3 becomes snake and 4 becomes down. For example, "encoder.block.2.block.1.block.3.weight"
// becomes "encoder.blocks.1.res2.conv2.conv.weight".
std::optional<std::string> remap_encoder(const KeyParts& p) {
    if (p.size() < 2) return std::nullopt;
    if (p.is(1, "fc_mu") || p.is(1, "fc_logvar"))
        return fmt::format("encoder.{}.conv.{}", p.is(1, "fc_mu") ? "fc_mu" : "fc_logvar", p.rest(2));
    if (!p.is(1, "block")) return std::nullopt;
    const auto n = p.number(2);
    if (!n) return std::nullopt;
    // Block 0 is the first convolution; it has no inner blocks.
    if (*n == 0) {
        if (p.size() < 3) return std::nullopt;
        return fmt::format("encoder.first.conv.{}", p.rest(3));
    }
    if (!p.is(3, "block")) return std::nullopt;
    const auto k = p.number(4);
    if (!k) return std::nullopt;
    if (*k <= 2) {
        // A residual unit needs a third numbered level, then at least one more part for the rest
        // of the path.
        if (p.size() < 7 || !p.is(5, "block")) return std::nullopt;
        const auto u = p.number(6);
        if (!u) return std::nullopt;
        return remap_residual_unit_key(fmt::format("encoder.blocks.{}.res{}", *n - 1, *k + 1), *u, p.rest(7));
    }
    if (p.size() < 5) return std::nullopt;
    if (*k == 3) return fmt::format("encoder.blocks.{}.snake.{}", *n - 1, p.rest(5));
    if (*k == 4) return fmt::format("encoder.blocks.{}.down.conv.{}", *n - 1, p.rest(5));
    return std::nullopt;
}

// Decoder model positions 0 and 1 are the first depthwise and pointwise convolutions, and 8 and 9
// are the output snake and the last convolution. Positions 2 to 7 are blocks 0 to 5, and
// sr_cond_model 2 to 7 map to sr_cond_layers 0 to 5 in the same way.
std::optional<std::string> remap_decoder(const KeyParts& p) {
    if (p.size() < 3) return std::nullopt;
    if (p.is(1, "sr_cond_model")) {
        const auto n = p.number(2);
        if (!n || *n < 2 || *n > 7) return std::nullopt;
        return fmt::format("decoder.sr_cond_layers.{}.{}", *n - 2, p.rest(3));
    }
    if (!p.is(1, "model")) return std::nullopt;
    const auto n = p.number(2);
    if (!n) return std::nullopt;
    switch (*n) {
        case 0: return fmt::format("decoder.first.dw.conv.{}", p.rest(3));
        case 1: return fmt::format("decoder.first.pw.conv.{}", p.rest(3));
        case 8: return fmt::format("decoder.snake_out.{}", p.rest(3));
        case 9: return fmt::format("decoder.last.conv.{}", p.rest(3));
        default: break;
    }
    if (*n < 2 || *n > 7 || !p.is(3, "block")) return std::nullopt;
    const auto k = p.number(4);
    if (!k) return std::nullopt;
    // Inside a decoder block, 0 is the snake and 1 is the upsampling convolution.
    if (*k <= 1) {
        if (p.size() < 5) return std::nullopt;
        if (*k == 0) return fmt::format("decoder.blocks.{}.snake.{}", *n - 2, p.rest(5));
        return fmt::format("decoder.blocks.{}.up.conv.{}", *n - 2, p.rest(5));
    }
    // Inner blocks 2 to 4 are res1 to res3. For example, "decoder.model.3.block.4.block.0.alpha"
    // becomes "decoder.blocks.1.res3.snake1.alpha".
    if (*k > 4 || p.size() < 7 || !p.is(5, "block")) return std::nullopt;
    const auto u = p.number(6);
    if (!u) return std::nullopt;
    return remap_residual_unit_key(fmt::format("decoder.blocks.{}.res{}", *n - 2, *k - 1), *u, p.rest(7));
}

}  // namespace

std::optional<std::string> remap_residual_unit_key(std::string_view unit_path, std::uint64_t sub_index,
                                                   std::string_view rest) {
    switch (sub_index) {
        case 0: return fmt::format("{}.snake1.{}", unit_path, rest);
        case 1: return fmt::format("{}.conv1.conv.{}", unit_path, rest);
        case 2: return fmt::format("{}.snake2.{}", unit_path, rest);
        case 3: return fmt::format("{}.conv2.conv.{}", unit_path, rest);
        default: return std::nullopt;
    }
}

std::optional<std::string> remap_audio_vae_key(std::string_view key) {
    // The key is split once here and shared by whichever rule set its first part chooses.
    const KeyParts parts(key);
    if (parts.is(0, "encoder")) return remap_encoder(parts);
    if (parts.is(0, "decoder")) return remap_decoder(parts);
    return std::nullopt;
}

}  // namespace tessalin
