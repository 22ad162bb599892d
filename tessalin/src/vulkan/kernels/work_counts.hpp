#pragma once

// The arithmetic of a kernel as the stream's counters take it (CommandStream::count_flops), two
// FLOPs per multiply-add: what a patch asks of a GPU's arithmetic beside what it asks of its
// memory (the weight bytes). A launcher counts the products it records, e.g.
//   stream.count_flops(product_flops(rows, weight.cols, weight.rows));
// Element-wise work (norms, activations, softmax) is not counted: beside the products it is noise.

#include <cstdint>

namespace tessalin::vulkan {

// `rows` rows of `inputs` values through a matrix of `outputs` x `inputs`: a linear layer, or a
// convolution as its unfolded input rows (rows = output frames, inputs = input channels per group
// x kernel width, outputs = output channels; a depthwise one: inputs = the kernel width; a
// transposed one: rows = input frames, outputs = output channels x kernel width).
constexpr std::uint64_t product_flops(std::uint64_t rows, std::uint64_t inputs, std::uint64_t outputs) {
    return 2 * rows * inputs * outputs;
}

// Attention of `heads` heads over `pairs` (query, key) pairs each (a causal sequence of n gives
// n (n + 1) / 2, a decode step the keys it sees), `head_dim` wide: the scores and the weighted
// sum of the values.
constexpr std::uint64_t attention_flops(std::uint64_t heads, std::uint64_t pairs, std::uint64_t head_dim) {
    return 4 * heads * pairs * head_dim;
}

}  // namespace tessalin::vulkan
