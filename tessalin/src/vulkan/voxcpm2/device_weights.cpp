/*
 * Puts a module's tensors on the device as row-major matrices. `reserve` splits each parameter
 * into parts by whole rows, so that each part fits the device's storage binding range, and keys
 * the entry by the tensor's impl pointer. `upload_host_tensor` fills those parts through an
 * `Uploader`, converting elements and zeroing the padding at the end of each part. `upload_tree`
 * does this for every parameter (in the chosen type) and every buffer (in F32), then waits for all
 * copies.
 */
#include "vulkan/voxcpm2/device_weights.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <torch/torch.h>

#include "weights/float16.hpp"

namespace tessalin::vulkan {

namespace {

// Each part's size is rounded up to this many bytes, and the same amount is kept free below the
// binding range.
constexpr std::uint64_t kPartRounding = 16;

struct Shape {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// The first dimension the rows, the rest the columns; a vector (or a scalar) is one row.
Shape matrix_shape(const torch::Tensor& param) {
    // For example, [4, 3, 5] gives 4 rows of 15, [7] gives 1 row of 7, a scalar gives 1×1, and any
    // empty tensor gives 0×0.
    const std::uint64_t numel = static_cast<std::uint64_t>(param.numel());
    if (numel == 0) return {0, 0};
    if (param.dim() <= 1) return {1, numel};
    const auto rows = static_cast<std::uint64_t>(param.size(0));
    return {rows, numel / rows};
}

std::vector<std::uint64_t> sizes_of(const torch::Tensor& tensor) {
    std::vector<std::uint64_t> sizes;
    for (const std::int64_t size : tensor.sizes()) sizes.push_back(static_cast<std::uint64_t>(size));
    return sizes;
}

// Writes elements [first, first + out.size() / width) of `host` (contiguous, on the CPU) in `type`.
void write_elements(const torch::Tensor& host, ElementType type, std::uint64_t first, std::span<std::byte> out) {
    // `out` holds elements in the device type, so `count` elements are read from `host` at its own
    // element size.
    const std::uint64_t width = element_bytes(type);
    const std::uint64_t count = out.size() / width;
    const auto* data = static_cast<const std::byte*>(host.data_ptr());
    const std::uint64_t from = first * host.element_size();
    const std::span<const std::byte> in(data + from, count * host.element_size());
    // This copies bytes unchanged when the types already match. An F32 target gets a float host
    // here, because the caller converts anything else to float first, and half data goes only to
    // F16.
    if (type == ElementType::F32 || host.scalar_type() == torch::kHalf) {
        std::memcpy(out.data(), in.data(), in.size());
        return;
    }
    const FloatConversion conversion =
        host.scalar_type() == torch::kBFloat16 ? FloatConversion::Bf16ToF16 : FloatConversion::F32ToF16;
    // Only F16 targets reach this point, at 2 bytes per element, hence count * 2.
    convert_floats_into(conversion, in, out.first(count * 2));
}

}  // namespace

Result<void> DeviceWeights::reserve(Device& device, const torch::Tensor& param, ElementType type) {
    const Shape shape = matrix_shape(param);
    const std::uint64_t row_bytes = shape.cols * element_bytes(type);
    const std::uint64_t range = device.limits().max_storage_buffer_range;
    // A single row is never split, so a row that cannot fit in a binding range together with the
    // rounding is rejected outright.
    if (row_bytes + kPartRounding > range)
        return std::unexpected(VoxCpmError::unsupported(
            fmt::format("a parameter's rows of {} bytes do not fit the Vulkan device's binding range of {} bytes",
                        row_bytes, range)));
    Entry entry;
    entry.matrix.rows = static_cast<std::uint32_t>(shape.rows);
    entry.matrix.cols = static_cast<std::uint32_t>(shape.cols);
    entry.matrix.type = type;
    // For example, a range of 134217728 with 8192-byte rows gives (134217728 - 16) / 8192 = 16383
    // rows per part, so 40000 rows become parts of 16383, 16383 and 7234. The max with 1 avoids
    // dividing by zero for empty rows.
    const std::uint64_t rows_per_part = (range - kPartRounding) / std::max<std::uint64_t>(row_bytes, 1);
    for (std::uint64_t first = 0; first < shape.rows; first += rows_per_part) {
        const std::uint64_t rows = std::min(rows_per_part, shape.rows - first);
        // For example, 3 rows of 12 bytes is 36 bytes, rounded up to 48. An empty tensor makes no
        // parts.
        const std::uint64_t bytes = (rows * row_bytes + kPartRounding - 1) / kPartRounding * kPartRounding;
        auto buffer = device.allocate(bytes, MemoryKind::Device);
        if (!buffer) return std::unexpected(buffer.error());
        entry.matrix.parts.push_back(
            {buffer->view().slice(0, bytes), static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(rows)});
        entry.buffers.push_back(std::move(*buffer));
    }
    // Tensor handles that share one impl share one entry, and reserving the same impl again
    // replaces the earlier entry and its buffers.
    entries_[param.unsafeGetTensorImpl()] = std::move(entry);
    return {};
}

const WeightMatrix& DeviceWeights::matrix(const torch::Tensor& param) const {
    // `at` throws std::out_of_range for a parameter that was never reserved.
    return entries_.at(param.unsafeGetTensorImpl()).matrix;
}

WeightVector DeviceWeights::vector(const torch::Tensor& param) const {
    const WeightMatrix& weights = matrix(param);
    // A zero-part (empty) parameter also throws here, not only a split one.
    if (weights.parts.size() != 1)
        throw std::logic_error(fmt::format("a parameter of {} parts read as one vector", weights.parts.size()));
    return {weights.parts[0].view, weights.rows * weights.cols, weights.type};
}

bool DeviceWeights::contains(const torch::Tensor& param) const {
    return entries_.contains(param.unsafeGetTensorImpl());
}

std::span<const WeightPart> DeviceWeights::parts(const torch::Tensor& param) const { return matrix(param).parts; }

void DeviceWeights::release(const torch::Tensor& param) { entries_.erase(param.unsafeGetTensorImpl()); }

std::uint64_t DeviceWeights::bytes() const {
    std::uint64_t total = 0;
    for (const auto& [param, entry] : entries_) total += entry.matrix.bytes();
    return total;
}

Result<void> upload_host_tensor(Uploader& uploader, const DeviceWeights& weights, const torch::Tensor& param,
                                const torch::Tensor& values) {
    // `values` may be a different tensor from `param`, as long as it has the same element count;
    // its shape is flattened away below.
    if (!weights.contains(param))
        return std::unexpected(VoxCpmError::other("no device copy was reserved for this parameter"));
    if (values.numel() != param.numel())
        return std::unexpected(VoxCpmError::shape_mismatch("a parameter's device copy", sizes_of(param), sizes_of(values)));
    const WeightMatrix& matrix = weights.matrix(param);
    torch::Tensor host = values.detach().to(torch::kCPU).contiguous();
    const auto kind = host.scalar_type();
    // Direct means `write_elements` can copy or convert without changing the type: float always,
    // and half or bfloat16 only into F16. Anything else is turned into float first.
    const bool direct = kind == torch::kFloat || (matrix.type == ElementType::F16 &&
                                                  (kind == torch::kHalf || kind == torch::kBFloat16));
    if (!direct) host = host.to(torch::kFloat);
    host = host.reshape({-1});

    const std::uint64_t width = element_bytes(matrix.type);
    for (const WeightPart& part : matrix.parts) {
        const std::uint64_t first = std::uint64_t{part.first_row} * matrix.cols;
        const std::uint64_t data_bytes = std::uint64_t{part.rows} * matrix.cols * width;
        auto written = uploader.write(part.view, [&](std::uint64_t offset, std::span<std::byte> out) -> Result<void> {
            // `offset` is a byte offset within the part's view. Bytes beyond the data are padding
            // and are zeroed; for example, a 48-byte view with 36 data bytes gets 12 zero bytes.
            // The chunk size is a multiple of 4, so `offset / width` is a whole element index.
            const std::uint64_t data = offset < data_bytes ? std::min<std::uint64_t>(out.size(), data_bytes - offset) : 0;
            if (data > 0) write_elements(host, matrix.type, first + offset / width, out.first(data));
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(data), out.end(), std::byte{0});
            return {};
        });
        if (!written) return written;
    }
    return {};
}

Result<DeviceWeights> upload_tree(Device& device, CommandStream& stream, const torch::nn::Module& root,
                                  ElementType type) {
    DeviceWeights weights;
    std::vector<std::pair<std::string, torch::Tensor>> tensors;
    std::vector<ElementType> types;
    for (const auto& item : root.named_parameters(/*recurse=*/true)) {
        tensors.emplace_back(item.key(), item.value());
        types.push_back(type);
    }
    // Rotary tables and the like: values the passes compute with, never weights, so f32.
    for (const auto& item : root.named_buffers(/*recurse=*/true)) {
        tensors.emplace_back(item.key(), item.value());
        types.push_back(ElementType::F32);
    }
    // Starts at 4 so that a tree of empty tensors still gets a valid chunk size.
    std::uint64_t largest = 4;
    for (std::size_t i = 0; i < tensors.size(); ++i)
        largest = std::max<std::uint64_t>(largest, tensors[i].second.numel() * element_bytes(types[i]));
    // The chunk is sized to the largest tensor but capped at the default, so small trees allocate
    // small staging halves.
    auto uploader = Uploader::create(stream, std::min(Uploader::kDefaultChunkBytes, largest));
    if (!uploader) return std::unexpected(uploader.error());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const auto& [name, tensor] = tensors[i];
        if (weights.contains(tensor)) continue;  // a tensor the tree holds twice
        auto done = weights.reserve(device, tensor, types[i]);
        // The upload runs only if the reserve succeeded, and either error falls through to the
        // same handling.
        if (done) done = upload_host_tensor(*uploader, weights, tensor, tensor);
        if (!done) {
            const VoxCpmError& error = done.error();
            // Only the Unsupported and Other kinds are rebuilt with the tensor's name in front.
            // Every other kind is returned as it is.
            if (error.kind() == VoxCpmError::Kind::Unsupported)
                return std::unexpected(VoxCpmError::unsupported(name + ": " + error.text()));
            if (error.kind() == VoxCpmError::Kind::Other)
                return std::unexpected(VoxCpmError::other(name + ": " + error.text()));
            return std::unexpected(error);
        }
    }
    // All the uploads share one uploader, so this single wait covers every copy made for the tree.
    if (auto finished = uploader->finish(); !finished) return std::unexpected(finished.error());
    return weights;
}

}  // namespace tessalin::vulkan
