#pragma once

// Torch tensors put on the device and read back, and how far a device result lies from the
// CPU's, for the tests of the model's kernels and passes.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <torch/types.h>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/device_values.hpp"

namespace tessalin::vulkan::testing {

// The values of `tensor` as f32, in its row-major order.
inline std::vector<float> host_floats(const torch::Tensor& tensor) {
    const torch::Tensor flat = tensor.detach().to(torch::kFloat32).contiguous().reshape({-1});
    return {flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel()};
}

inline DeviceBuffer upload_tensor(CommandStream& stream, const torch::Tensor& tensor) {
    const std::vector<float> values = host_floats(tensor);
    return upload_floats(stream, values);
}

// The rows of `rows` (their own addressing) read back as [rows, cols].
inline torch::Tensor read_rows(CommandStream& stream, const Activations& rows) {
    const std::uint64_t end = rows.rows == 0 ? 0 : rows.element_offset(rows.rows - 1, 0) + rows.cols;
    const std::vector<float> all = read_values<float>(stream, rows.buffer, end);
    torch::Tensor out = torch::empty({rows.rows, rows.cols}, torch::kFloat32);
    float* data = out.data_ptr<float>();
    for (std::uint32_t r = 0; r < rows.rows; ++r)
        for (std::uint32_t c = 0; c < rows.cols; ++c) data[std::size_t{r} * rows.cols + c] = all[rows.element_offset(r, c)];
    return out;
}

// `count` values of `view` from element `offset`, as a tensor of `shape`.
inline torch::Tensor read_tensor(CommandStream& stream, BufferView view, std::vector<std::int64_t> shape,
                                 std::uint64_t offset = 0) {
    std::int64_t count = 1;
    for (std::int64_t size : shape) count *= size;
    const std::vector<float> all = read_values<float>(stream, view, offset + static_cast<std::size_t>(count));
    return torch::from_blob(const_cast<float*>(all.data()) + offset, shape, torch::kFloat32).clone();
}

// max |a - b| over max |b|: the error relative to the result's scale.
inline double relative_error(const torch::Tensor& a, const torch::Tensor& b) {
    const torch::Tensor x = a.to(torch::kFloat64).reshape({-1});
    const torch::Tensor y = b.to(torch::kFloat64).reshape({-1});
    if (x.numel() != y.numel()) return INFINITY;
    if (!torch::isfinite(x).all().item<bool>()) return INFINITY;
    const double scale = y.abs().max().item<double>();
    return (x - y).abs().max().item<double>() / (scale > 0.0 ? scale : 1.0);
}

// 20 log10(|a - b| / |b|) over all values: how far below the result its error lies.
inline double error_db(const torch::Tensor& a, const torch::Tensor& b) {
    const torch::Tensor x = a.to(torch::kFloat64);
    const torch::Tensor y = b.to(torch::kFloat64);
    return 20.0 * std::log10((x - y).norm().item<double>() / y.norm().item<double>());
}

inline bool same_bits(const torch::Tensor& a, const torch::Tensor& b) {
    const std::vector<float> x = host_floats(a);
    const std::vector<float> y = host_floats(b);
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

}  // namespace tessalin::vulkan::testing
