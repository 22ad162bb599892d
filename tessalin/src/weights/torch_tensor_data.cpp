#include "weights/torch_tensor_data.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "weights/deferred_bytes.hpp"

namespace tessalin {

CompactFloat compact_float_for(c10::ScalarType device_dtype) {
    if (device_dtype == c10::kHalf) return CompactFloat::F16;
    if (device_dtype == c10::kFloat) return CompactFloat::F32;
    return CompactFloat::BF16;
}

c10::ScalarType host_scalar_type(DtypeCode dtype) {
    switch (dtype) {
        case DtypeCode::U8: return c10::kByte;
        case DtypeCode::I8: return c10::kChar;
        case DtypeCode::I16: return c10::kShort;
        case DtypeCode::U16: return c10::kInt;
        case DtypeCode::F16: return c10::kHalf;
        case DtypeCode::BF16: return c10::kBFloat16;
        case DtypeCode::I32: return c10::kInt;
        case DtypeCode::U32: return c10::kLong;
        case DtypeCode::F32: return c10::kFloat;
        case DtypeCode::F64: return c10::kDouble;
        case DtypeCode::I64: return c10::kLong;
        case DtypeCode::U64: return c10::kDouble;
        default: return c10::kBool;
    }
}

namespace {

template <class From, class To>
torch::Tensor widened(const std::byte* src, std::uint64_t count, const std::vector<std::int64_t>& sizes,
                      c10::ScalarType type) {
    torch::Tensor out = torch::empty(sizes, torch::TensorOptions().dtype(type));
    To* dst = out.data_ptr<To>();
    for (std::uint64_t i = 0; i < count; ++i) {
        From v;
        std::memcpy(&v, src + i * sizeof(From), sizeof(From));
        dst[i] = static_cast<To>(v);
    }
    return out;
}

// A tensor over `count` elements at `src`: the unsigned types the tensor library lacks are
// widened into a copy, every other type is viewed in place while `keep` holds the bytes.
torch::Tensor tensor_over(const std::byte* src, std::shared_ptr<const void> keep, std::uint64_t count,
                          const std::vector<std::int64_t>& sizes, DtypeCode dtype) {
    switch (dtype) {
        case DtypeCode::U16: return widened<std::uint16_t, std::int32_t>(src, count, sizes, c10::kInt);
        case DtypeCode::U32: return widened<std::uint32_t, std::int64_t>(src, count, sizes, c10::kLong);
        case DtypeCode::U64: return widened<std::uint64_t, double>(src, count, sizes, c10::kDouble);
        default: break;
    }
    const auto options = torch::TensorOptions().dtype(host_scalar_type(dtype));
    if (count == 0) return torch::empty(sizes, options);
    return torch::from_blob(const_cast<std::byte*>(src), sizes, [keep](void*) mutable { keep.reset(); }, options);
}

}  // namespace

Result<torch::Tensor> host_tensor(const TensorData& data) {
    if (!has_tensor_element_type(data.dtype))
        return std::unexpected(VoxCpmError::unsupported(
            fmt::format("safetensors dtype {} has no equivalent element type in the tensor library", dtype_name(data.dtype))));
    const auto count = element_count(data.shape);
    const std::size_t width = dtype_size(data.dtype);
    const std::size_t have = data.byte_length();
    if (!count || *count > have / width)
        return std::unexpected(VoxCpmError::other(
            fmt::format("tensor data of {} bytes is too short for shape {} of {}", have, shape_text(data.shape),
                        dtype_name(data.dtype))));
    std::vector<std::int64_t> sizes(data.shape.begin(), data.shape.end());
    // Bytes made on demand, several pieces, and pieces of a mapped file (read from the file,
    // never through the map, which faults on a file that has shrunk) get a buffer of their own.
    if (data.deferred.present() || data.mapped.pieces.size() > 1 || data.mapped.in_file()) {
        auto owned = data.owned_bytes();
        if (!owned) return std::unexpected(std::move(owned).error());
        return tensor_over((*owned)->data(), *owned, *count, sizes, data.dtype);
    }
    if (data.mapped.in_place())  // one piece of memory of its own
        return tensor_over(data.mapped.pieces.front().data(), data.mapped.keep, *count, sizes, data.dtype);
    // The tensor keeps the shared bytes alive; it is only read.
    return tensor_over(data.bytes->data(), data.bytes, *count, sizes, data.dtype);
}

namespace {

// The number of elements the data give a parameter of its own element type, when they can go
// in byte for byte in whole elements (no widening on the host) and cover `param` exactly.
std::optional<std::uint64_t> elements_for(const torch::Tensor& param, const TensorData& data) {
    const bool widened_type = data.dtype == DtypeCode::U16 || data.dtype == DtypeCode::U32 || data.dtype == DtypeCode::U64;
    if (!has_tensor_element_type(data.dtype) || widened_type || !param.is_contiguous()) return std::nullopt;
    const std::size_t width = dtype_size(data.dtype);
    const bool whole_elements = std::all_of(data.mapped.pieces.begin(), data.mapped.pieces.end(),
                                            [&](const auto& piece) { return piece.size() % width == 0; });
    const auto count = element_count(data.shape);
    if (!whole_elements || !count || *count > data.byte_length() / width ||
        static_cast<std::uint64_t>(param.numel()) != *count)
        return std::nullopt;
    return count;
}

std::span<std::byte> storage_of(torch::Tensor& param, std::size_t bytes) {
    return {static_cast<std::byte*>(param.data_ptr()), bytes};
}

}  // namespace

bool fills_byte_for_byte(const torch::Tensor& param, const TensorData& data) {
    return elements_for(param, data) && param.scalar_type() == host_scalar_type(data.dtype);
}

Result<void> copy_into_parameter(torch::Tensor& param, const TensorData& data) {
    torch::NoGradGuard no_grad;
    const auto count = elements_for(param, data);
    const std::size_t width = has_tensor_element_type(data.dtype) ? dtype_size(data.dtype) : 1;
    const bool same_type = param.device().is_cpu() && fills_byte_for_byte(param, data);
    if (data.deferred.present()) {
        // Made straight into the parameter's storage when it has their type and size.
        if (same_type && data.deferred.size() == *count * width)
            return data.deferred.write_into(storage_of(param, data.deferred.size()));
    } else if (same_type && data.mapped.in_place()) {
        // Straight from the file into the parameter, the pieces one after the other.
        return copy_in_chunks(data.mapped, 0, storage_of(param, *count * width));
    }
    if (data.deferred.present() || data.mapped.in_file()) {
        // Bytes made on demand, or pieces of a mapped file, for a parameter of another type or
        // layout: into a buffer of their own (read from the file, never through the map), then
        // the tensor library's copy.
        auto owned = data.owned_bytes();
        if (!owned) return std::unexpected(std::move(owned).error());
        return copy_into_parameter(param, TensorData{std::move(*owned), data.shape, data.dtype});
    }
    if (!count || data.mapped.pieces.size() <= 1) {
        auto host = host_tensor(data);
        if (!host) return std::unexpected(std::move(host).error());
        param.copy_(*host);
        return {};
    }
    // The pieces of a fused tensor (memory of its own), each into its own rows of the parameter.
    torch::Tensor flat = param.view({-1});
    const auto options = torch::TensorOptions().dtype(host_scalar_type(data.dtype));
    std::int64_t at = 0;
    for (const auto& piece : data.mapped.pieces) {
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(piece.size() / width), flat.numel() - at);
        if (n <= 0) break;
        flat.narrow(0, at, n).copy_(torch::from_blob(const_cast<std::byte*>(piece.data()), {n}, options));
        at += n;
    }
    return {};
}

}  // namespace tessalin
