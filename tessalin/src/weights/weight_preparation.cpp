/*
 * Turns the raw records of one checkpoint file into named, prepared tensors. Weight-norm halves
 * are split off first: magnitudes are decoded now, directions stay as bytes. The remaining records
 * are then renamed and given a conversion, each direction is folded with its magnitude, and
 * finally q/k/v and gate/up projections are fused. Conversions, folds and fusions are installed as
 * DeferredBytes writers that run only when a tensor is applied. Bytes in a mapped file are held
 * through MappedBytes pieces that keep their file alive. The fusion passes match suffixes on final
 * names, so they must run after naming, and they must see tensors that already carry their
 * conversions.
 */
#include "weights/weight_preparation.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "error/error_value.hpp"
#include "weights/parallel_chunks.hpp"
#include "weights/weight_norm_fold.hpp"

namespace tessalin {

namespace {

// Both weight-norm suffixes are 9 characters long, which stem_of relies on.
constexpr std::string_view kMagnitudeSuffix = ".weight_g";
constexpr std::string_view kDirectionSuffix = ".weight_v";
// Matched against final names (after remap and prefix), since fusion runs on the named table.
constexpr std::string_view kQSuffix = ".q_proj.weight";
constexpr std::string_view kGateSuffix = ".gate_proj.weight";

// Elements read from the file at a time by a conversion: 64 KiB of F32.
constexpr std::size_t kReadBlockElements = 16384;

// A magnitude half, decoded (one value per output row, a few kilobytes at most).
struct Magnitude {
    // Kept only to report a mismatch in shape_mismatch; the fold checks just the value count.
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// A direction half, left as its bytes until the folded weight is applied.
struct Direction {
    std::vector<std::uint64_t> shape;
    DtypeCode dtype = DtypeCode::F32;
    // Kept unread until the folded weight is applied.
    MappedBytes bytes;

    // Whole elements only: for example, 10 bytes of F32 give 2 values.
    std::uint64_t value_count() const { return bytes.size() / dtype_size(dtype); }
};

VoxCpmError unsupported_weight_norm_dtype(DtypeCode dtype) {
    return VoxCpmError::unsupported(fmt::format("safetensors dtype {} for weight_norm tensor", dtype_name(dtype)));
}

// Drops the last 9 characters, the length of either weight-norm suffix; for example,
// "conv.weight_g" gives "conv". Only called on names that end with one of them.
std::string stem_of(std::string_view name) { return std::string(name.substr(0, name.size() - 9)); }

// A tensor's bytes, whichever way it holds them, as pieces that keep themselves alive.
MappedBytes shared_bytes(std::vector<std::byte>&& data, MappedBytes&& mapped) {
    // Bytes in place win; otherwise `data` is moved into an owning MappedBytes, so a writer
    // holding it can outlive the tensor.
    if (mapped.in_place()) return std::move(mapped);
    return MappedBytes::owning(std::move(data));
}

// The conversion a float tensor of `dtype` takes to reach `target`, if any. A 16-bit target
// takes F32 and BF16 data (a BF16 tensor reaches a BF16 target unchanged); an F32 target keeps
// every float tensor as it is, the parameter applier widening 16-bit data exactly, unless every
// float is to reach the target here.
std::optional<FloatConversion> conversion_to(DtypeCode dtype, CompactFloat target, TargetFloats floats) {
    // Any other pair yields no conversion. For example, an F16 tensor with a BF16 target, or F16
    // with an F16 target, keeps its bytes, and so do non-float types.
    switch (target) {
        case CompactFloat::F16:
            if (dtype == DtypeCode::F32) return FloatConversion::F32ToF16;
            if (dtype == DtypeCode::BF16) return FloatConversion::Bf16ToF16;
            break;
        case CompactFloat::BF16:
            if (dtype == DtypeCode::F32) return FloatConversion::F32ToBf16;
            break;
        case CompactFloat::F32:
            if (floats != TargetFloats::Every) break;
            if (dtype == DtypeCode::F16) return FloatConversion::F16ToF32;
            if (dtype == DtypeCode::BF16) return FloatConversion::Bf16ToF32;
            break;
    }
    return std::nullopt;
}

// The element type a tensor is labelled with once its conversion or fold has run.
DtypeCode dtype_of(CompactFloat target) {
    switch (target) {
        case CompactFloat::F16: return DtypeCode::F16;
        case CompactFloat::BF16: return DtypeCode::BF16;
        case CompactFloat::F32: break;
    }
    return DtypeCode::F32;
}

// Float data in the device's type (see conversion_to); other element types as they are. The
// conversion runs when the tensor is applied, straight into its parameter, or a range of it at a
// time into a device's buffer.
void convert_to_target(PreparedTensor& tensor, CompactFloat target, TargetFloats floats) {
    const auto conversion = conversion_to(tensor.dtype, target, floats);
    // Without a conversion the tensor keeps whichever of its byte forms it had.
    if (!conversion) return;
    MappedBytes source = shared_bytes(std::move(tensor.data), std::move(tensor.mapped));
    const std::size_t in_width = conversion_input_width(*conversion);
    const std::size_t out_width = conversion_output_width(*conversion);
    // A partial trailing element is dropped by the integer division.
    const std::size_t count = source.size() / in_width;
    auto write_elements = [source = std::move(source), conversion = *conversion, in_width,
                           out_width](std::size_t first, std::span<std::byte> out) {
        // The conversion's own chunks over oneTBB's pool, each read in blocks small enough to stay in cache.
        return for_each_chunk_or_fail(
            out.size() / out_width, kConversionChunkElements,
            [&](std::size_t, std::size_t begin, std::size_t end) -> Result<void> {
                // One scratch buffer per chunk, handed to every block's view in that chunk.
                std::vector<std::byte> scratch;
                for (std::size_t at = begin; at < end; at += kReadBlockElements) {
                    const std::size_t n = std::min(kReadBlockElements, end - at);
                    // `first` is the element index where the requested range starts, so `first +
                    // at` is the absolute element. For example, first 1000 and at 16384 read from
                    // element 17384 times in_width.
                    auto block = source.view((first + at) * in_width, n * in_width, scratch);
                    if (!block) return std::unexpected(std::move(block).error());
                    convert_floats_into(conversion, *block, out.subspan(at * out_width, n * out_width));
                }
                return {};
            });
    };
    // The output length comes from whole elements. For example, 1000 F32 elements converted to F16
    // give 2000 bytes, and write_in_units keeps each write on 2-byte boundaries.
    tensor.deferred = DeferredBytes(count * out_width, [out_width, write_elements = std::move(write_elements)](
                                                           std::size_t offset, std::span<std::byte> out) {
        return write_in_units(out_width, offset, out, write_elements);
    });
    // The old storage is cleared so that byte_length and bytes() go through `deferred`, the form
    // they check first.
    tensor.dtype = dtype_of(target);
    tensor.data = {};
    tensor.mapped = MappedBytes{};
}

Result<DeferredBytes> fold_weight_norm(const std::string& stem, Direction v, const Magnitude& g, CompactFloat target) {
    // Row o of the fold is the o-th slice of the first axis, so a rank-0 direction has no rows.
    if (v.shape.empty())
        return std::unexpected(VoxCpmError::other(
            fmt::format("weight-norm direction {}{} has rank 0 and no output axis", stem, kDirectionSuffix)));
    const std::uint64_t out = v.shape[0];
    // Only the count of g is checked against the rows. For example, g of shape [512, 1, 1] with
    // 512 values passes for a direction of shape [512, 256, 3].
    if (g.values.size() != out)
        return std::unexpected(VoxCpmError::shape_mismatch(stem + std::string(kMagnitudeSuffix), {out}, g.shape));
    const auto covered = element_count(v.shape);
    // Fails when element_count gives nothing, or when the shape needs more values than the bytes
    // hold.
    if (!covered || *covered > v.value_count())
        return std::unexpected(VoxCpmError::other(fmt::format(
            "weight-norm direction {}{} of shape {} holds only {} values", stem, kDirectionSuffix,
            shape_text(v.shape), v.value_count())));
    // For example, shape [512, 256, 3] covers 393216 values, so inner is 768. An output axis of 0
    // gives inner 0 and avoids the division.
    const std::uint64_t inner = out == 0 ? 0 : *covered / out;  // values past the shape are ignored
    return folded_weight_norm(std::move(v.bytes), v.dtype, out, inner, g.values, target);
}

// The names are collected first because the fuse loops extract entries from the table while
// walking this list.
std::vector<std::string> names_ending_with(const PreparedTensors& table, std::string_view suffix) {
    std::vector<std::string> names;
    for (const auto& [name, tensor] : table)
        if (name.ends_with(suffix)) names.push_back(name);
    return names;
}

// The bytes of a tensor as a writer into their destination, whichever way it holds them.
DeferredBytes writer_of(PreparedTensor part) {
    // A deferred writer is passed through, so a converted part is converted as it is written into
    // the fused tensor.
    if (part.deferred.present()) return std::move(part.deferred);
    MappedBytes bytes = shared_bytes(std::move(part.data), std::move(part.mapped));
    const std::size_t size = bytes.size();
    return DeferredBytes(size, [bytes = std::move(bytes)](std::size_t offset, std::span<std::byte> out) {
        return copy_in_chunks(bytes, offset, out);
    });
}

// The parts one after the other in a tensor of `shape`: when every part is in place in the
// same mapped file, as the list of their pieces (nothing copied); otherwise made when applied,
// each part written straight into its rows of the destination.
PreparedTensor concatenate(std::vector<std::uint64_t> shape, DtypeCode dtype, std::vector<PreparedTensor> parts) {
    PreparedTensor joined{std::move(shape), dtype, {}, {}, {}};
    // The parts can stay a list of pieces only when every one is in place and shares the first
    // part's `keep`. A single deferred or owned part sends all of them through writers.
    const bool in_place = std::all_of(parts.begin(), parts.end(), [&](const PreparedTensor& p) {
        return !p.deferred.present() && p.mapped.in_place() && p.mapped.keep == parts.front().mapped.keep;
    });
    if (in_place) {
        joined.mapped.keep = parts.front().mapped.keep;
        // One reader serves all the pieces, which is sound because they share the same `keep`.
        joined.mapped.reader = parts.front().mapped.reader;
        for (const auto& p : parts)
            joined.mapped.pieces.insert(joined.mapped.pieces.end(), p.mapped.pieces.begin(), p.mapped.pieces.end());
        return joined;
    }
    std::vector<DeferredBytes> writers;
    std::size_t size = 0;
    // The writers run in part order, so part i's bytes follow all of part i-1's rows.
    for (PreparedTensor& p : parts) {
        writers.push_back(writer_of(std::move(p)));
        size += writers.back().size();
    }
    joined.deferred = DeferredBytes(size, [writers = std::move(writers)](std::size_t offset,
                                                                         std::span<std::byte> out) -> Result<void> {
        // Each part writes the piece of the range that falls in its own rows.
        std::size_t part_begin = 0;
        // For example, with parts of 100, 50 and 50 bytes and 60 bytes asked for at offset 120:
        // part 0 is skipped, part 1 writes 30 bytes from its offset 20, and part 2 writes the last
        // 30 from its offset 0.
        for (const DeferredBytes& part : writers) {
            if (out.empty()) break;
            const std::size_t part_end = part_begin + part.size();
            if (offset < part_end) {
                const std::size_t n = std::min(out.size(), part_end - offset);
                // The first failing part ends the write, leaving the rest of `out` unwritten.
                if (auto written = part.write_range(offset - part_begin, out.first(n)); !written) return written;
                out = out.subspan(n);
                offset += n;
            }
            part_begin = part_end;
        }
        return {};
    });
    return joined;
}

Result<void> fuse_qkv(PreparedTensors& table) {
    for (const std::string& q_name : names_ending_with(table, kQSuffix)) {
        const std::string p = q_name.substr(0, q_name.size() - kQSuffix.size());
        const std::string k_name = p + ".k_proj.weight";
        const std::string v_name = p + ".v_proj.weight";
        // Without both k and v, the q tensor stays in the table unfused.
        if (!table.contains(k_name) || !table.contains(v_name)) continue;
        // The tensors are removed before the checks. A failure then returns an error, which ends
        // prepare_tensors with nothing kept.
        auto take = [&](const std::string& name) {
            auto node = table.extract(name);
            return std::move(node.mapped());
        };
        PreparedTensor q = take(q_name);
        PreparedTensor k = take(k_name);
        PreparedTensor v = take(v_name);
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
        // Output rows are summed. For example, q [2048, 2048], k [512, 2048] and v [512, 2048]
        // give [3072, 2048].
        std::vector<std::uint64_t> shape{q.shape[0] + k.shape[0] + v.shape[0], q.shape[1]};
        const DtypeCode dtype = q.dtype;
        std::vector<PreparedTensor> parts;
        parts.push_back(std::move(q));
        parts.push_back(std::move(k));
        parts.push_back(std::move(v));
        // Replaces any tensor already stored under the fused name.
        table.insert_or_assign(p + ".qkv_proj.weight", concatenate(std::move(shape), dtype, std::move(parts)));
    }
    return {};
}

Result<void> fuse_gate_up(PreparedTensors& table) {
    for (const std::string& gate_name : names_ending_with(table, kGateSuffix)) {
        const std::string p = gate_name.substr(0, gate_name.size() - kGateSuffix.size());
        const std::string up_name = p + ".up_proj.weight";
        if (!table.contains(up_name)) continue;
        PreparedTensor gate = std::move(table.extract(gate_name).mapped());
        PreparedTensor up = std::move(table.extract(up_name).mapped());
        if (gate.dtype != up.dtype)
            return std::unexpected(VoxCpmError::other(fmt::format("gate/up fusion dtype mismatch at {}: gate={} up={}", p,
                                                                  dtype_name(gate.dtype), dtype_name(up.dtype))));
        if (gate.shape.size() != 2 || up.shape.size() != 2)
            return std::unexpected(VoxCpmError::other(fmt::format("gate/up fusion expects 2D weights at {}, got {}/{}", p,
                                                                  shape_text(gate.shape), shape_text(up.shape))));
        if (gate.shape[1] != up.shape[1])
            return std::unexpected(VoxCpmError::other(fmt::format(
                "gate/up fusion in-features mismatch at {}: gate={} up={}", p, gate.shape[1], up.shape[1])));
        // Unlike q/k/v, gate and up must also agree in rows.
        if (gate.shape[0] != up.shape[0])
            return std::unexpected(VoxCpmError::other(fmt::format(
                "gate/up fusion out-features mismatch at {}: gate={} up={}", p, gate.shape[0], up.shape[0])));
        std::vector<std::uint64_t> shape{gate.shape[0] + up.shape[0], gate.shape[1]};
        const DtypeCode dtype = gate.dtype;
        std::vector<PreparedTensor> parts;
        parts.push_back(std::move(gate));
        parts.push_back(std::move(up));
        table.insert_or_assign(p + ".gate_up_proj.weight", concatenate(std::move(shape), dtype, std::move(parts)));
    }
    return {};
}

}  // namespace

std::size_t PreparedTensor::byte_length() const {
    // The forms are checked in the same precedence as in bytes(): deferred, then in place, then
    // owned data.
    if (deferred.present()) return deferred.size();
    return mapped.in_place() ? mapped.size() : data.size();
}

Result<std::vector<std::byte>> PreparedTensor::bytes() const {
    if (deferred.present()) return deferred.materialize();
    if (mapped.in_place()) return mapped.gather();
    return data;
}

std::optional<std::string> full_tensor_name(const KeyRemap& remap, const std::optional<std::string>& prefix,
                                            std::string_view key) {
    // For example, with no remap and prefix "model.", the key "a.weight" becomes "model.a.weight".
    // The prefix is joined with no separator.
    std::optional<std::string> r = remap ? remap(key) : std::optional<std::string>(std::string(key));
    if (!r) return std::nullopt;
    if (prefix) return *prefix + *r;
    return r;
}

Result<std::vector<float>> decode_weight_norm_tensor(DtypeCode dtype, std::span<const std::byte> data) {
    if (!is_weight_norm_dtype(dtype)) return std::unexpected(unsupported_weight_norm_dtype(dtype));
    // A partial trailing element is ignored: 7 bytes of F16 give 3 values.
    std::vector<float> values(data.size() / dtype_size(dtype));
    decode_weight_norm_run(dtype, data.data(), values.size(), values.data());
    return values;
}

Result<PreparedTensors> prepare_tensors(std::vector<RawTensor> tensors, const std::optional<std::string>& prefix,
                                        const KeyRemap& remap, CompactFloat target, TargetFloats floats) {
    // 1. Split off the weight-norm halves: magnitudes decoded, directions kept as bytes.
    std::unordered_map<std::string, Magnitude> magnitudes;
    std::unordered_map<std::string, Direction> directions;
    std::vector<RawTensor> plain;
    plain.reserve(tensors.size());
    for (RawTensor& t : tensors) {
        // Only these two suffixes leave the plain path; their element type is checked before any
        // bytes are touched.
        const bool magnitude = t.name.ends_with(kMagnitudeSuffix);
        if (!magnitude && !t.name.ends_with(kDirectionSuffix)) {
            plain.push_back(std::move(t));
            continue;
        }
        if (!is_weight_norm_dtype(t.dtype)) return std::unexpected(unsupported_weight_norm_dtype(t.dtype));
        MappedBytes bytes = shared_bytes(std::move(t.data), std::move(t.mapped));
        if (magnitude) {
            std::vector<std::byte> scratch;
            // The whole magnitude is read now, the only file read during preparation.
            auto read = bytes.view(0, bytes.size(), scratch);
            if (!read) return std::unexpected(std::move(read).error());
            auto values = decode_weight_norm_tensor(t.dtype, *read);
            if (!values) return std::unexpected(std::move(values).error());
            // A later record with the same stem replaces an earlier one.
            magnitudes.insert_or_assign(stem_of(t.name), Magnitude{std::move(t.shape), std::move(*values)});
        } else {
            directions.insert_or_assign(stem_of(t.name), Direction{std::move(t.shape), t.dtype, std::move(bytes)});
        }
        // Each record is released as soon as it is consumed.
        t = RawTensor{};
    }
    tensors = {};

    // 2. Name and convert the other records.
    PreparedTensors table;
    table.reserve(plain.size() + directions.size());
    for (RawTensor& t : plain) {
        auto name = full_tensor_name(remap, prefix, t.name);
        // A key the remap drops is skipped with no error.
        if (name) {
            PreparedTensor prepared{std::move(t.shape), t.dtype, std::move(t.data), std::move(t.mapped), {}};
            convert_to_target(prepared, target, floats);
            table.insert_or_assign(std::move(*name), std::move(prepared));
        }
        t = RawTensor{};
    }
    plain = {};

    // 3. Fold the weight-norm pairs (the fold itself runs when the weight is applied).
    for (auto& [stem, v] : directions) {
        auto g = magnitudes.find(stem);
        // A direction without a magnitude fails, naming the missing magnitude half.
        if (g == magnitudes.end()) return std::unexpected(VoxCpmError::missing_weight(stem + std::string(kMagnitudeSuffix)));
        // The shape is copied first, because `v` is moved into the fold.
        std::vector<std::uint64_t> shape = v.shape;
        auto w = fold_weight_norm(stem, std::move(v), g->second, target);
        if (!w) return std::unexpected(std::move(w).error());
        // The magnitude is erased even when the remap then drops the folded name, so step 4
        // reports only true orphans.
        magnitudes.erase(g);
        auto name = full_tensor_name(remap, prefix, stem + ".weight");
        if (!name) continue;
        // The folded tensor's byte form is just the deferred writer; its type is the target,
        // whatever the halves were.
        table.insert_or_assign(std::move(*name), PreparedTensor{std::move(shape), dtype_of(target), {}, {}, std::move(*w)});
    }

    // 4. Magnitudes without a direction.
    if (!magnitudes.empty()) {
        std::vector<std::string> stems;
        for (const auto& [stem, half] : magnitudes) stems.push_back(stem);
        // Sorted so the message does not depend on the unordered map's order.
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
