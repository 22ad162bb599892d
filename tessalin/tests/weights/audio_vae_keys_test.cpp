/*
 * Checks how checkpoint tensor keys of an audio VAE's encoder and decoder are remapped onto module
 * paths, and how sub-indices inside one residual unit are remapped. A table of key and
 * expected-path pairs is run through remap_audio_vae_key, and std::nullopt marks a key that must
 * be rejected. The rows probe the index parser with a leading plus, leading zeros, a negative
 * sign, a bare sign, an empty index and a value one past the 64-bit range. Empty, truncated,
 * prefixed and differently cased keys are probed as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "weights/audio_vae_keys.hpp"

namespace tessalin {
namespace {

// Worked example: in "encoder.block.2.block.1.block.1.weight" the outer index 2 becomes blocks.1,
// because block 0 is the first conv. The middle index 1 is the second residual unit (res2), and
// the inner 1 is its conv1. Index 3 of a block is its snake and 4 its down conv, so 5 is rejected.
// 2^64-1 still parses and gives blocks 2^64-2, while 2^64 is rejected.
TEST(AudioVaeKeys, RemapTable) {
    struct Case {
        const char* key;
        std::optional<std::string> path;
    };
    // On the decoder side, model.0 and model.1 are the first depthwise and pointwise convs, and
    // model.2 to model.7 are blocks 0 to 5. model.8 is snake_out, model.9 is the last conv and
    // model.10 is rejected. sr_cond_model indices 2 to 7 shift down to sr_cond_layers 0 to 5, and
    // 1 and 8 fall outside that range. A key that ends right after its index keeps a trailing dot
    // in the path.
    const Case cases[] = {
        {"encoder.block.0.weight", "encoder.first.conv.weight"},
        {"encoder.block.0.weight_v", "encoder.first.conv.weight_v"},
        {"encoder.block.1.block.0.block.0.alpha", "encoder.blocks.0.res1.snake1.alpha"},
        {"encoder.block.2.block.1.block.1.weight", "encoder.blocks.1.res2.conv1.conv.weight"},
        {"encoder.block.2.block.1.block.2.alpha", "encoder.blocks.1.res2.snake2.alpha"},
        {"encoder.block.4.block.2.block.3.bias", "encoder.blocks.3.res3.conv2.conv.bias"},
        {"encoder.block.2.block.3.alpha", "encoder.blocks.1.snake.alpha"},
        {"encoder.block.2.block.4.weight", "encoder.blocks.1.down.conv.weight"},
        {"encoder.block.12.block.4.weight", "encoder.blocks.11.down.conv.weight"},
        {"encoder.fc_logvar.bias", "encoder.fc_logvar.conv.bias"},
        {"encoder.fc_mu.weight", "encoder.fc_mu.conv.weight"},
        {"encoder.fc_mu", "encoder.fc_mu.conv."},
        {"encoder.block.1.block.0.block.4.weight", std::nullopt},
        {"encoder.block.1.block.5.weight", std::nullopt},
        {"encoder.block.1.block.0.weight", std::nullopt},
        {"encoder.block.1.block.3", "encoder.blocks.0.snake."},
        {"encoder.block", std::nullopt},
        {"encoder", std::nullopt},
        {"encoder.block.-1.weight", std::nullopt},
        {"encoder.block.+0.weight", "encoder.first.conv.weight"},
        {"encoder.block.+.weight", std::nullopt},
        {"encoder.block.18446744073709551616.weight", std::nullopt},
        {"encoder.block.18446744073709551615.block.3.alpha", "encoder.blocks.18446744073709551614.snake.alpha"},
        {"encoder.blocks.0.weight", std::nullopt},
        {"decoder.model.0.weight", "decoder.first.dw.conv.weight"},
        {"decoder.model.1.bias", "decoder.first.pw.conv.bias"},
        {"decoder.model.01.bias", "decoder.first.pw.conv.bias"},
        {"decoder.model.2.block.0.alpha", "decoder.blocks.0.snake.alpha"},
        {"decoder.model.3.block.1.weight", "decoder.blocks.1.up.conv.weight"},
        {"decoder.model.7.block.4.block.1.weight", "decoder.blocks.5.res3.conv1.conv.weight"},
        {"decoder.model.2.block.2.block.0.alpha", "decoder.blocks.0.res1.snake1.alpha"},
        {"decoder.model.2.block.5.block.0.alpha", std::nullopt},
        {"decoder.model.2.block.2.block.4.alpha", std::nullopt},
        {"decoder.model.8.alpha", "decoder.snake_out.alpha"},
        {"decoder.model.9.bias", "decoder.last.conv.bias"},
        {"decoder.model.10.weight", std::nullopt},
        {"decoder.model.9", "decoder.last.conv."},
        {"decoder.model..weight", std::nullopt},
        {"decoder.model.9..bias", "decoder.last.conv..bias"},
        {"decoder.sr_cond_model.2.scale_embed.weight", "decoder.sr_cond_layers.0.scale_embed.weight"},
        {"decoder.sr_cond_model.7.bias_embed.weight", "decoder.sr_cond_layers.5.bias_embed.weight"},
        {"decoder.sr_cond_model.1.scale_embed.weight", std::nullopt},
        {"decoder.sr_cond_model.8.scale_embed.weight", std::nullopt},
        {"decoder.sr_bin_boundaries", std::nullopt},
        {"audio_vae.decoder.model.0.weight", std::nullopt},
        {"Decoder.model.0.weight", std::nullopt},
        {"", std::nullopt},
    };
    // The key is streamed into the failure message so that a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(remap_audio_vae_key(c.key), c.path) << c.key;
}

// Sub-indices 0 to 3 map to snake1, conv1, snake2 and conv2. The convs gain an extra ".conv"
// level, index 4 has no target, and an empty suffix still gets its separating dot.
TEST(AudioVaeKeys, ResidualUnitSubIndices) {
    EXPECT_EQ(remap_residual_unit_key("u", 0, "alpha"), "u.snake1.alpha");
    EXPECT_EQ(remap_residual_unit_key("u", 1, "weight"), "u.conv1.conv.weight");
    EXPECT_EQ(remap_residual_unit_key("u", 2, "alpha"), "u.snake2.alpha");
    EXPECT_EQ(remap_residual_unit_key("u", 3, ""), "u.conv2.conv.");
    EXPECT_EQ(remap_residual_unit_key("u", 4, "weight"), std::nullopt);
}

}  // namespace
}  // namespace tessalin
