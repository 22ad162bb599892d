#include "weights/weight_preparation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "error/error_value.hpp"

namespace tessalin {

namespace {

constexpr std::string_view kMagnitudeSuffix = ".weight_g";
constexpr std::string_view kDirectionSuffix = ".weight_v";
constexpr std::string_view kQSuffix = ".q_proj.weight";
constexpr std::string_view kGateSuffix = ".gate_proj.weight";

struct WeightNormHalf {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

using HalfTable = std::unordered_map<std::string, WeightNormHalf>;

std::string stem_of(std::string_view name) { return std::string(name.substr(0, name.size() - 9)); }

// F32 and BF16 data in the device's 16-bit type; other element types as they are. An F32
// target keeps every float tensor as it is: the parameter applier widens 16-bit data exactly.
// The tensor's bytes as one span: its own buffer, its single mapped piece, or its pieces
// gathered into `scratch`.
std::span<const std::byte> contiguous_bytes(const std::vector<std::byte>& data, const MappedBytes& mapped,
                                            std::vector<std::byte>& scratch) {
    if (!mapped.in_place()) return data;
    if (mapped.pieces.size() == 1) return mapped.pieces.front();
    scratch = mapped.gather();
    return scratch;
}

void convert_to_target(PreparedTensor& tensor, CompactFloat target) {
    if (target == CompactFloat::F32) return;
    const bool from_f32 = tensor.dtype == DtypeCode::F32;
    if (!from_f32 && !(tensor.dtype == DtypeCode::BF16 && target == CompactFloat::F16)) return;
    std::vector<std::byte> scratch;
    const std::span<const std::byte> source = contiguous_bytes(tensor.data, tensor.mapped, scratch);
    std::vector<std::byte> converted;
    if (from_f32) {
        converted = target == CompactFloat::F16 ? convert_f32_to_f16(source) : convert_f32_to_bf16(source);
        tensor.dtype = target == CompactFloat::F16 ? DtypeCode::F16 : DtypeCode::BF16;
    } else {
        converted = convert_bf16_to_f16(source);
        tensor.dtype = DtypeCode::F16;
    }
    tensor.data = std::move(converted);  // the source buffer goes right away
    tensor.mapped = MappedBytes{};
}

Result<std::vector<float>> fold_weight_norm(const std::string& stem, const WeightNormHalf& v, const WeightNormHalf& g) {
    if (v.shape.empty())
        return std::unexpected(VoxCpmError::other(
            fmt::format("weight-norm direction {}{} has rank 0 and no output axis", stem, kDirectionSuffix)));
    const std::uint64_t out = v.shape[0];
    if (g.values.size() != out)
        return std::unexpected(VoxCpmError::shape_mismatch(stem + std::string(kMagnitudeSuffix), {out}, g.shape));
    const auto covered = element_count(v.shape);
    if (!covered || *covered > v.values.size())
        return std::unexpected(VoxCpmError::other(fmt::format(
            "weight-norm direction {}{} of shape {} holds only {} values", stem, kDirectionSuffix,
            shape_text(v.shape), v.values.size())));
    const std::uint64_t inner = out == 0 ? 0 : *covered / out;
    std::vector<float> w(*covered, 0.0f);  // values past the shape are ignored
    for (std::uint64_t o = 0; o < out; ++o) {
        const float* row = v.values.data() + o * inner;
        float s = 0.0f;
        for (std::uint64_t j = 0; j < inner; ++j) {
            const float square = row[j] * row[j];
            s = s + square;
        }
        const float n = std::sqrt(s);
        const float d = std::isnan(n) ? 1e-12f : std::max(n, 1e-12f);
        const float f = g.values[o] / d;
        for (std::uint64_t j = 0; j < inner; ++j) w[o * inner + j] = row[j] * f;
    }
    return w;
}

DtypeCode dtype_of(CompactFloat target) {
    switch (target) {
        case CompactFloat::F16: return DtypeCode::F16;
        case CompactFloat::BF16: return DtypeCode::BF16;
        case CompactFloat::F32: break;
    }
    return DtypeCode::F32;
}

std::vector<std::byte> encode_compact(const std::vector<float>& values, CompactFloat target) {
    if (target == CompactFloat::F32) {
        std::vector<std::byte> bytes(values.size() * sizeof(float));
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    std::vector<std::byte> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = target == CompactFloat::F16 ? f32_to_f16_bits(values[i]) : f32_to_bf16_bits(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

std::vector<std::string> names_ending_with(const PreparedTensors& table, std::string_view suffix) {
    std::vector<std::string> names;
    for (const auto& [name, tensor] : table)
        if (name.ends_with(suffix)) names.push_back(name);
    return names;
}

// The parts one after the other in a tensor of `shape`: when every part is in place in the
// same mapped file, as the list of their pieces (nothing copied); otherwise copied into one buffer.
PreparedTensor concatenate(std::vector<std::uint64_t> shape, DtypeCode dtype,
                           std::initializer_list<const PreparedTensor*> parts) {
    PreparedTensor joined{std::move(shape), dtype, {}, {}};
    const bool in_place = std::all_of(parts.begin(), parts.end(), [&](const PreparedTensor* p) {
        return p->mapped.in_place() && p->mapped.keep == (*parts.begin())->mapped.keep;
    });
    if (in_place) {
        joined.mapped.keep = (*parts.begin())->mapped.keep;
        for (const auto* p : parts)
            joined.mapped.pieces.insert(joined.mapped.pieces.end(), p->mapped.pieces.begin(), p->mapped.pieces.end());
        return joined;
    }
    std::size_t size = 0;
    for (const auto* p : parts) size += p->byte_length();
    joined.data.reserve(size);
    for (const auto* p : parts) {
        if (!p->mapped.in_place()) {
            joined.data.insert(joined.data.end(), p->data.begin(), p->data.end());
            continue;
        }
        for (const auto& piece : p->mapped.pieces) joined.data.insert(joined.data.end(), piece.begin(), piece.end());
    }
    return joined;
}

Result<void> fuse_qkv(PreparedTensors& table) {
    for (const std::string& q_name : names_ending_with(table, kQSuffix)) {
        const std::string p = q_name.substr(0, q_name.size() - kQSuffix.size());
        const std::string k_name = p + ".k_proj.weight";
        const std::string v_name = p + ".v_proj.weight";
        if (!table.contains(k_name) || !table.contains(v_name)) continue;
        auto take = [&](const std::string& name) {
            auto node = table.extract(name);
            return std::move(node.mapped());
        };
        const PreparedTensor q = take(q_name);
        const PreparedTensor k = take(k_name);
        const PreparedTensor v = take(v_name);
        if (q.dtype != k.dtype || q.dtype != v.dtype)
            return std::unexpected(VoxCpmError::other(fmt::format("qkv fusion dtype mismatch at {}: q={} k={} v={}", p,
                                                                  dtype_name(q.dtype), dtype_name(k.dtype),
                                                                  dtype_name(v.dtype))));
        if (q.shape.size() != 2 || k.shape.size() != 2 || v.shape.size() != 2)
            return std::unexpected(VoxCpmError::other(fmt::format("qkv fusion expects 2D weights at {}, got {}/{}/{}", p,
                                                                  shape_text(q.shape), shape_text(k.shape),
                                                                  shape_text(v.shape))));
        if (q.shape[1] != k.shape[1] || q.shape[1] != v.shape[1])
            return std::unexpected(VoxCpmError::other(fmt::format("qkv fusion in-features mismatch at {}: q={} k={} v={}",
                                                                  p, q.shape[1], k.shape[1], v.shape[1])));
        table.insert_or_assign(p + ".qkv_proj.weight",
                               concatenate({q.shape[0] + k.shape[0] + v.shape[0], q.shape[1]}, q.dtype, {&q, &k, &v}));
    }
    return {};
}

Result<void> fuse_gate_up(PreparedTensors& table) {
    for (const std::string& gate_name : names_ending_with(table, kGateSuffix)) {
        const std::string p = gate_name.substr(0, gate_name.size() - kGateSuffix.size());
        const std::string up_name = p + ".up_proj.weight";
        if (!table.contains(up_name)) continue;
        const PreparedTensor gate = std::move(table.extract(gate_name).mapped());
        const PreparedTensor up = std::move(table.extract(up_name).mapped());
        if (gate.dtype != up.dtype)
            return std::unexpected(VoxCpmError::other(fmt::format("gate/up fusion dtype mismatch at {}: gate={} up={}", p,
                                                                  dtype_name(gate.dtype), dtype_name(up.dtype))));
        if (gate.shape.size() != 2 || up.shape.size() != 2)
            return std::unexpected(VoxCpmError::other(fmt::format("gate/up fusion expects 2D weights at {}, got {}/{}", p,
                                                                  shape_text(gate.shape), shape_text(up.shape))));
        if (gate.shape[1] != up.shape[1])
            return std::unexpected(VoxCpmError::other(fmt::format(
                "gate/up fusion in-features mismatch at {}: gate={} up={}", p, gate.shape[1], up.shape[1])));
        if (gate.shape[0] != up.shape[0])
            return std::unexpected(VoxCpmError::other(fmt::format(
                "gate/up fusion out-features mismatch at {}: gate={} up={}", p, gate.shape[0], up.shape[0])));
        table.insert_or_assign(p + ".gate_up_proj.weight",
                               concatenate({gate.shape[0] + up.shape[0], gate.shape[1]}, gate.dtype, {&gate, &up}));
    }
    return {};
}

}  // namespace

std::optional<std::string> full_tensor_name(const KeyRemap& remap, const std::optional<std::string>& prefix,
                                            std::string_view key) {
    std::optional<std::string> r = remap ? remap(key) : std::optional<std::string>(std::string(key));
    if (!r) return std::nullopt;
    if (prefix) return *prefix + *r;
    return r;
}

Result<std::vector<float>> decode_weight_norm_tensor(DtypeCode dtype, std::span<const std::byte> data) {
    std::vector<float> values;
    switch (dtype) {
        case DtypeCode::F16:
        case DtypeCode::BF16: {
            values.resize(data.size() / 2);
            for (std::size_t i = 0; i < values.size(); ++i) {
                std::uint16_t bits;
                std::memcpy(&bits, data.data() + 2 * i, 2);
                values[i] = dtype == DtypeCode::F16 ? f16_bits_to_f32(bits) : bf16_bits_to_f32(bits);
            }
            return values;
        }
        case DtypeCode::F32:
            values.resize(data.size() / 4);
            if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * 4);
            return values;
        default:
            return std::unexpected(VoxCpmError::unsupported(
                fmt::format("safetensors dtype {} for weight_norm tensor", dtype_name(dtype))));
    }
}

Result<PreparedTensors> prepare_tensors(std::vector<RawTensor> tensors, const std::optional<std::string>& prefix,
                                        const KeyRemap& remap, CompactFloat target) {
    // 1. Split off the weight-norm halves.
    HalfTable magnitudes;
    HalfTable directions;
    std::vector<RawTensor> plain;
    plain.reserve(tensors.size());
    for (RawTensor& t : tensors) {
        const bool magnitude = t.name.ends_with(kMagnitudeSuffix);
        if (magnitude || t.name.ends_with(kDirectionSuffix)) {
            std::vector<std::byte> scratch;
            auto values = decode_weight_norm_tensor(t.dtype, contiguous_bytes(t.data, t.mapped, scratch));
            if (!values) return std::unexpected(std::move(values).error());
            (magnitude ? magnitudes : directions)
                .insert_or_assign(stem_of(t.name), WeightNormHalf{std::move(t.shape), std::move(*values)});
            t = RawTensor{};
        } else {
            plain.push_back(std::move(t));
        }
    }
    tensors = {};

    // 2. Name and convert the other records.
    PreparedTensors table;
    table.reserve(plain.size() + directions.size());
    for (RawTensor& t : plain) {
        auto name = full_tensor_name(remap, prefix, t.name);
        if (name) {
            PreparedTensor prepared{std::move(t.shape), t.dtype, std::move(t.data), std::move(t.mapped)};
            convert_to_target(prepared, target);
            table.insert_or_assign(std::move(*name), std::move(prepared));
        }
        t = RawTensor{};
    }
    plain = {};

    // 3. Fold the weight-norm pairs.
    for (auto& [stem, v] : directions) {
        auto g = magnitudes.find(stem);
        if (g == magnitudes.end()) return std::unexpected(VoxCpmError::missing_weight(stem + std::string(kMagnitudeSuffix)));
        auto w = fold_weight_norm(stem, v, g->second);
        if (!w) return std::unexpected(std::move(w).error());
        magnitudes.erase(g);
        auto name = full_tensor_name(remap, prefix, stem + ".weight");
        if (!name) continue;
        table.insert_or_assign(std::move(*name), PreparedTensor{std::move(v.shape),
                                                                dtype_of(target), encode_compact(*w, target), {}});
    }

    // 4. Magnitudes without a direction.
    if (!magnitudes.empty()) {
        std::vector<std::string> stems;
        for (const auto& [stem, half] : magnitudes) stems.push_back(stem);
        std::sort(stems.begin(), stems.end());
        std::string list = "[";
        for (std::size_t i = 0; i < stems.size(); ++i) {
            if (i > 0) list += ", ";
            list += debug_quote(stems[i]);
        }
        list += ']';
        return std::unexpected(VoxCpmError::other("weight_g without weight_v: " + list));
    }

    // 5, 6. Fuse the projections.
    if (auto fused = fuse_qkv(table); !fused) return std::unexpected(std::move(fused).error());
    if (auto fused = fuse_gate_up(table); !fused) return std::unexpected(std::move(fused).error());
    return table;
}

}  // namespace tessalin
