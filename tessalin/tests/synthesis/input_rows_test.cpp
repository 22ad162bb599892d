/*
 * Checks how input_row lays out one prompt as ids, a text mask and an audio mask, and how
 * upload_rows stacks rows into batch tensors. A reference clip puts one zero id per patch between
 * two marker ids before the text. Prompt audio puts its zero ids after the text's closing id. Each
 * zero id's position is where its audio patch lands in audio_feats. Rows shorter than the longest
 * get zeros at their end.
 */
#include <gtest/gtest.h>

#include <vector>

#include <torch/types.h>

#include "voxcpm2/wrapper/input_rows.hpp"

namespace tessalin {
namespace {

const auto kOptions = torch::TensorOptions().dtype(torch::kFloat32);

// Copies the ids so that EXPECT_EQ compares them as a vector.
std::vector<std::int64_t> ids_of(const InputRow& row) { return row.ids; }

TEST(InputRows, TheSpansOfEachPromptKind) {
    const std::vector<std::int64_t> text{11, 12, 13, 14, 15};
    const torch::Tensor reference = torch::randn({3, 2, 4});
    const torch::Tensor prompt_audio = torch::randn({2, 2, 4});

    // Three reference patches give three zero ids between 103 and 104, and the audio mask is 1
    // only there.
    const InputRow with_reference = input_row(text, reference, std::nullopt, 2, 4, kOptions);
    EXPECT_EQ(ids_of(with_reference), (std::vector<std::int64_t>{103, 0, 0, 0, 104, 11, 12, 13, 14, 15, 101}));
    EXPECT_EQ(with_reference.text_mask, (std::vector<float>{1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(with_reference.audio_mask, (std::vector<float>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));

    // Two prompt-audio patches follow the closing 101, so the row is 5 + 1 + 2 = 8 long.
    const InputRow continuation = input_row(text, std::nullopt, prompt_audio, 2, 4, kOptions);
    EXPECT_EQ(ids_of(continuation), (std::vector<std::int64_t>{11, 12, 13, 14, 15, 101, 0, 0}));
    EXPECT_EQ(continuation.text_mask, (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(continuation.audio_mask, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1}));

    // With no text and no audio, only the closing id remains.
    const InputRow empty = input_row({}, std::nullopt, std::nullopt, 2, 4, kOptions);
    EXPECT_EQ(ids_of(empty), (std::vector<std::int64_t>{101}));

    // With both kinds of audio the row is 1 + 3 + 1 + 5 + 1 + 2 = 13 positions, each holding a 2
    // by 4 patch.
    const ModelInputs both = upload_rows({input_row(text, reference, prompt_audio, 2, 4, kOptions)}, 2, 4,
                                         ComputeDevice{c10::Device(c10::kCPU), c10::kFloat});
    ASSERT_EQ(both.audio_feats.sizes(), (std::vector<std::int64_t>{1, 13, 2, 4}));
    EXPECT_TRUE(torch::equal(both.audio_feats[0].narrow(0, 1, 3), reference));
    EXPECT_TRUE(torch::equal(both.audio_feats[0].narrow(0, 11, 2), prompt_audio));
    // Positions 4 to 10 carry only text ids, so their audio features stay zero.
    EXPECT_EQ(both.audio_feats[0].narrow(0, 4, 7).abs().sum().item<float>(), 0.0f);
}

TEST(InputRows, ShorterRowsArePaddedAtTheirEnd) {
    const torch::Tensor reference = torch::randn({2, 2, 4});
    const ModelInputs batch = upload_rows({input_row(std::vector<std::int64_t>{7, 8, 9}, reference, std::nullopt, 2, 4, kOptions),
                                           input_row(std::vector<std::int64_t>{7}, reference, std::nullopt, 2, 4, kOptions)},
                                          2, 4, ComputeDevice{c10::Device(c10::kCPU), c10::kFloat});
    // Row 0 takes 1 + 2 + 1 + 3 + 1 = 8 positions, and row 1 takes 6, so it gets two padding
    // positions.
    ASSERT_EQ(batch.text_tokens.sizes(), (std::vector<std::int64_t>{2, 8}));
    EXPECT_TRUE(torch::equal(batch.text_tokens[1], torch::tensor({103, 0, 0, 104, 7, 101, 0, 0}, torch::kInt64)));
    EXPECT_TRUE(torch::equal(batch.text_mask[1], torch::tensor({1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f})));
    EXPECT_TRUE(torch::equal(batch.audio_mask[1], torch::tensor({0.f, 1.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f})));
    EXPECT_TRUE(torch::equal(batch.audio_feats[1].narrow(0, 1, 2), reference));
    // Padding positions 6 and 7 hold no audio.
    EXPECT_EQ(batch.audio_feats[1].narrow(0, 6, 2).abs().sum().item<float>(), 0.0f);
}

}  // namespace
}  // namespace tessalin
