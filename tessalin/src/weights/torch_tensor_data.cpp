#include "weights/torch_tensor_data.hpp"

#include <cstring>

#include <fmt/format.h>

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

}  // namespace

Result<torch::Tensor> host_tensor(const TensorData& data) {
    if (!has_tensor_element_type(data.dtype))
        return std::unexpected(VoxCpmError::unsupported(
            fmt::format("safetensors dtype {} has no equivalent element type in the tensor library", dtype_name(data.dtype))));
    const auto count = element_count(data.shape);
    const std::size_t width = dtype_size(data.dtype);
    const std::size_t have = data.bytes ? data.bytes->size() : 0;
    if (!count || *count > have / width)
        return std::unexpected(VoxCpmError::other(
            fmt::format("tensor data of {} bytes is too short for shape {} of {}", have, shape_text(data.shape),
                        dtype_name(data.dtype))));
    std::vector<std::int64_t> sizes(data.shape.begin(), data.shape.end());
    const std::byte* src = data.bytes->data();
    switch (data.dtype) {
        case DtypeCode::U16: return widened<std::uint16_t, std::int32_t>(src, *count, sizes, c10::kInt);
        case DtypeCode::U32: return widened<std::uint32_t, std::int64_t>(src, *count, sizes, c10::kLong);
        case DtypeCode::U64: return widened<std::uint64_t, double>(src, *count, sizes, c10::kDouble);
        default: break;
    }
    if (*count == 0) return torch::empty(sizes, torch::TensorOptions().dtype(host_scalar_type(data.dtype)));
    auto keep = data.bytes;  // the tensor keeps the shared bytes alive; it is only read
    return torch::from_blob(const_cast<std::byte*>(src), sizes, [keep](void*) mutable { keep.reset(); },
                            torch::TensorOptions().dtype(host_scalar_type(data.dtype)));
}

}  // namespace tessalin
