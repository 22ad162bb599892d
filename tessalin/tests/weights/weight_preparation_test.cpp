/*
 * Runs prepare_tensors on lists of raw named tensors and checks the name-keyed map it returns.
 * Names are remapped and then prefixed, and a later duplicate replaces an earlier one. Float
 * tensors are narrowed or widened to a chosen compact type, weight_v/weight_g pairs fold into one
 * weight, and q/k/v and gate/up projection weights stack row-wise into one tensor. A prepared
 * tensor gives its bytes either at once or deferred until written. The cases check that owned
 * bytes, bytes left in shared mapped buffers, whole writes, ranged writes and chunked folds all
 * give the same data. Error cases compare both the error kind and the exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "weights/audio_vae_keys.hpp"
#include "weights/float16.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/weight_preparation.hpp"
#include "support/raw_bytes.hpp"

namespace tessalin {
namespace {

// Copies the raw object bytes of the values in host byte order; memcpy is skipped for an empty
// vector, whose data() may be null.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

using testing::halves_of;

// The shape is taken as given, so a case can pair it with fewer or more values than the shape
// covers, as the error and mapped-bytes cases do.
RawTensor f32(std::string name, std::vector<std::uint64_t> shape, std::vector<float> values) {
    return RawTensor{std::move(name), std::move(shape), DtypeCode::F32, bytes_of(values)};
}

// An F16 tensor whose element i holds the marker value `tag` * 16 + i, so fused row order shows.
RawTensor f16_rows(std::string name, std::uint64_t rows, std::uint64_t cols, std::uint16_t tag) {
    // With tag 2 and a 1x3 tensor the values are 32, 33, 34; the cast wraps past 65535, and the
    // large fusion case reads only first elements, which do not wrap.
    std::vector<std::uint16_t> values(rows * cols);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(tag * 16 + i);
    return RawTensor{std::move(name), {rows, cols}, DtypeCode::F16, bytes_of(values)};
}

// Copies out of the initializer list, whose elements are const and cannot be moved.
std::vector<RawTensor> list(std::initializer_list<RawTensor> tensors) { return std::vector<RawTensor>(tensors); }

// The "pXk" case shows the remap runs first and the prefix goes in front of its result; an empty
// remap leaves the key as it is, and a remap returning nullopt drops the name instead of prefixing
// it.
TEST(FullTensorName, RemapThenPrefix) {
    const KeyRemap drop = [](std::string_view) { return std::optional<std::string>(); };
    const KeyRemap upper = [](std::string_view k) {
        std::string r = "X";
        r.append(k);
        return std::optional<std::string>(std::move(r));
    };
    EXPECT_EQ(full_tensor_name({}, std::nullopt, "a.b"), "a.b");
    EXPECT_EQ(full_tensor_name({}, std::string("audio_vae."), "decoder.x"), "audio_vae.decoder.x");
    EXPECT_EQ(full_tensor_name(upper, std::string("p"), "k"), "pXk");
    EXPECT_EQ(full_tensor_name(drop, std::string("p"), "k"), std::nullopt);
}

TEST(PrepareTensors, ConvertsFloatsAndKeepsTheRest) {
    std::vector<RawTensor> in;
    in.push_back(f32("a.f32", {2}, {1.0f, 65520.0f}));
    in.push_back(RawTensor{"a.bf16", {1}, DtypeCode::BF16, bytes_of(std::vector<std::uint16_t>{0x3F80})});
    in.push_back(RawTensor{"a.f16", {1}, DtypeCode::F16, bytes_of(std::vector<std::uint16_t>{0x1234})});
    in.push_back(RawTensor{"a.f64", {1}, DtypeCode::F64, bytes_of(std::vector<double>{0.1})});
    in.push_back(RawTensor{"a.i64", {1}, DtypeCode::I64, bytes_of(std::vector<std::int64_t>{-7})});
    in.push_back(RawTensor{"a.bool", {1}, DtypeCode::BOOL, {std::byte{1}}});
    // Later calls start from these unchanged inputs, and their order matters: the check loop below
    // starts at index 2, past the two converted tensors.
    const std::vector<RawTensor> originals = in;

    auto f16 = prepare_tensors(in, std::nullopt, {});
    ASSERT_TRUE(f16) << f16.error().message();
    ASSERT_EQ(f16->size(), originals.size());
    EXPECT_EQ(f16->at("a.f32").dtype, DtypeCode::F16);
    EXPECT_EQ(halves_of(f16->at("a.f32").bytes().value()), (std::vector<std::uint16_t>{0x3C00, 0x7C00}));
    EXPECT_EQ(f16->at("a.f32").shape, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(f16->at("a.bf16").dtype, DtypeCode::F16);
    EXPECT_EQ(halves_of(f16->at("a.bf16").bytes().value()), std::vector<std::uint16_t>{0x3C00});
    for (std::size_t i = 2; i < originals.size(); ++i) {
        const auto& t = f16->at(originals[i].name);
        EXPECT_EQ(t.dtype, originals[i].dtype) << originals[i].name;
        EXPECT_EQ(t.bytes().value(), originals[i].data) << originals[i].name;
    }

    // For a bfloat16 device: F32 becomes BF16, BF16 passes through byte for byte.
    auto bf16 = prepare_tensors(originals, std::nullopt, {}, CompactFloat::BF16);
    ASSERT_TRUE(bf16);
    EXPECT_EQ(bf16->at("a.f32").dtype, DtypeCode::BF16);
    // For BF16, 65520 rounds up to 65536 (0x4780) instead of overflowing, since bfloat16 keeps the
    // F32 exponent range.
    EXPECT_EQ(halves_of(bf16->at("a.f32").bytes().value()), (std::vector<std::uint16_t>{0x3F80, 0x4780}));
    EXPECT_EQ(bf16->at("a.bf16").dtype, DtypeCode::BF16);
    EXPECT_EQ(bf16->at("a.bf16").bytes().value(), originals[1].data);
    EXPECT_EQ(bf16->at("a.f16").dtype, DtypeCode::F16);

    // For a float32 device every tensor keeps its type and bytes; the applier widens exactly.
    auto full = prepare_tensors(originals, std::nullopt, {}, CompactFloat::F32);
    ASSERT_TRUE(full);
    for (const auto& original : originals) {
        EXPECT_EQ(full->at(original.name).dtype, original.dtype) << original.name;
        EXPECT_EQ(full->at(original.name).bytes().value(), original.data) << original.name;
    }
}

// v [1, 2, 2] has norm 3 and g is 1, so the weight is v / 3; the expected values are products
// formed in float, so an F32 fold must match them exactly.
TEST(PrepareTensors, FoldsWeightNormIntoFloat32ForAFloat32Device) {
    // 1/3 is not a 16-bit value: the fold must not round it.
    auto out = prepare_tensors(list({f32("a.weight_v", {1, 3}, {1, 2, 2}), f32("a.weight_g", {1}, {1})}), std::nullopt,
                               {}, CompactFloat::F32);
    ASSERT_TRUE(out) << out.error().message();
    const auto& w = out->at("a.weight");
    EXPECT_EQ(w.dtype, DtypeCode::F32);
    std::vector<float> values(3);
    const std::vector<std::byte> bytes = w.bytes().value();
    ASSERT_EQ(bytes.size(), 3 * sizeof(float));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    EXPECT_EQ(values, (std::vector<float>{1.0f * (1.0f / 3.0f), 2.0f * (1.0f / 3.0f), 2.0f * (1.0f / 3.0f)}));
}

TEST(PrepareTensors, NamesWithPrefixRemapAndDuplicates) {
    // Both entries map to the same full name; a size of 1 and the value 2.0 (half 0x4000) show the
    // second replaces the first instead of failing.
    auto plain = prepare_tensors(list({f32("decoder.x", {1}, {1}), f32("decoder.x", {1}, {2})}),
                                 std::string("audio_vae."), {});
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_EQ(halves_of(plain->at("audio_vae.decoder.x").bytes().value()), std::vector<std::uint16_t>{0x4000});  // later wins

    // The remap turns decoder.model.9.bias into decoder.last.conv.bias and drops
    // sr_bin_boundaries, leaving one tensor, with the prefix added after the rename.
    auto vae = prepare_tensors(list({f32("decoder.model.9.bias", {1}, {1}), f32("decoder.sr_bin_boundaries", {1}, {1})}),
                               std::string("audio_vae."), remap_audio_vae_key);
    ASSERT_TRUE(vae);
    ASSERT_EQ(vae->size(), 1u);
    EXPECT_TRUE(vae->contains("audio_vae.decoder.last.conv.bias"));
}

TEST(PrepareTensors, FoldsWeightNorm) {
    // v [2, 3] = [[3, 4, 0], [0, 0, 0]], g [2, 1, 1] = [10, 5] -> [[6, 8, 0], [0, 0, 0]].
    auto out = prepare_tensors(list({f32("a.weight_v", {2, 3}, {3, 4, 0, 0, 0, 0}), f32("a.weight_g", {2, 1, 1}, {10, 5}),
                                     f32("a.weight", {1}, {99})}),
                               std::nullopt, {});
    ASSERT_TRUE(out) << out.error().message();
    // The plain a.weight of [99] given alongside the pair is replaced by the fold, so one tensor
    // remains.
    ASSERT_EQ(out->size(), 1u);
    const auto& w = out->at("a.weight");
    EXPECT_EQ(w.dtype, DtypeCode::F16);
    EXPECT_EQ(w.shape, (std::vector<std::uint64_t>{2, 3}));
    // Row 0 has norm 5, and g 10 scales [3, 4, 0] by 2; the all-zero row stays zero instead of
    // dividing by a zero norm.
    EXPECT_EQ(halves_of(w.bytes().value()), (std::vector<std::uint16_t>{f32_to_f16_bits(6), f32_to_f16_bits(8), 0, 0, 0, 0}));

    // Halves in F16 and BF16, the folded result remapped and prefixed.
    std::vector<std::uint16_t> v_f16 = {f32_to_f16_bits(0), f32_to_f16_bits(2)};
    std::vector<std::uint16_t> g_bf16 = {0x4040};  // 3.0
    // v [0, 2] has norm 2 and g is 3, giving [0, 3], i.e. BF16 0x0000 and 0x4040; halves of
    // different types are each widened before folding, and the output takes the BF16 target.
    auto vae = prepare_tensors(list({RawTensor{"decoder.model.9.weight_v", {1, 2}, DtypeCode::F16, bytes_of(v_f16)},
                                     RawTensor{"decoder.model.9.weight_g", {1}, DtypeCode::BF16, bytes_of(g_bf16)}}),
                               std::string("audio_vae."), remap_audio_vae_key, CompactFloat::BF16);
    ASSERT_TRUE(vae) << vae.error().message();
    const auto& folded = vae->at("audio_vae.decoder.last.conv.weight");
    EXPECT_EQ(folded.dtype, DtypeCode::BF16);
    EXPECT_EQ(halves_of(folded.bytes().value()), (std::vector<std::uint16_t>{0x0000, 0x4040}));
}

// Each case must fail with its kind and exact message. v [2, 4] has two output rows while g holds
// three values, so g is reported against [2]. Lone magnitudes are listed sorted by base name with
// quotes escaped. A shape claiming 2 × 1000 values over 4 stored values is refused instead of read
// past.
TEST(PrepareTensors, WeightNormErrors) {
    struct Case {
        const char* what;
        std::vector<RawTensor> tensors;
        VoxCpmError::Kind kind;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"count of g differs from out", list({f32("s.weight_v", {2, 4}, std::vector<float>(8, 1)), f32("s.weight_g", {3, 1}, {1, 2, 3})}),
                     VoxCpmError::Kind::ShapeMismatch, "Shape mismatch for `s.weight_g`: expected [2], got [3, 1]"});
    cases.push_back({"lone direction", list({f32("a.weight_v", {1}, {1})}), VoxCpmError::Kind::MissingWeight,
                     "Missing weight tensor: a.weight_g"});
    cases.push_back({"lone magnitude", list({f32("a.weight_g", {1}, {1})}), VoxCpmError::Kind::Other,
                     "weight_g without weight_v: [\"a\"]"});
    cases.push_back({"two lone magnitudes, sorted and escaped", list({f32("z\"q.weight_g", {1}, {1}), f32("b.weight_g", {1}, {1})}),
                     VoxCpmError::Kind::Other, "weight_g without weight_v: [\"b\", \"z\\\"q\"]"});
    cases.push_back({"integer half", list({RawTensor{"a.weight_g", {1}, DtypeCode::I64, std::vector<std::byte>(8)}}),
                     VoxCpmError::Kind::Unsupported, "Unsupported: safetensors dtype I64 for weight_norm tensor"});
    cases.push_back({"direction shape covers more than its data",
                     list({f32("a.weight_v", {2, 1000}, {1, 2, 3, 4}), f32("a.weight_g", {2}, {1, 1})}), VoxCpmError::Kind::Other,
                     "weight-norm direction a.weight_v of shape [2, 1000] holds only 4 values"});
    cases.push_back({"rank-0 direction", list({f32("a.weight_v", {}, {1}), f32("a.weight_g", {}, {})}),
                     VoxCpmError::Kind::Other, "weight-norm direction a.weight_v has rank 0 and no output axis"});
    for (Case& c : cases) {
        // Moved in, since each case's tensors are used once.
        auto out = prepare_tensors(std::move(c.tensors), std::nullopt, {});
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().kind(), c.kind) << c.what;
        EXPECT_EQ(out.error().message(), c.message) << c.what;
    }
}

// Tags 1, 2, 3 give q values 16..21, k 32..34 and v 48..50, so the fused [4, 3] data show q rows,
// then k, then v. The given L.qkv_proj.weight of [9, 9] is overwritten by the fusion; M, lacking
// v, keeps its separate weights without error.
TEST(PrepareTensors, FusesQkvInRowOrder) {
    auto out = prepare_tensors(list({f16_rows("L.q_proj.weight", 2, 3, 1), f16_rows("L.k_proj.weight", 1, 3, 2),
                                     f16_rows("L.v_proj.weight", 1, 3, 3), f16_rows("L.qkv_proj.weight", 9, 9, 7),
                                     f16_rows("L.q_proj.bias", 1, 1, 4),
                                     f16_rows("M.q_proj.weight", 1, 3, 5), f16_rows("M.k_proj.weight", 1, 3, 6)}),
                               std::nullopt, {});
    ASSERT_TRUE(out) << out.error().message();
    const auto& qkv = out->at("L.qkv_proj.weight");
    EXPECT_EQ(qkv.shape, (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(halves_of(qkv.bytes().value()), (std::vector<std::uint16_t>{16, 17, 18, 19, 20, 21, 32, 33, 34, 48, 49, 50}));
    EXPECT_FALSE(out->contains("L.q_proj.weight"));
    EXPECT_FALSE(out->contains("L.k_proj.weight"));
    EXPECT_TRUE(out->contains("L.q_proj.bias"));  // biases are never fused
    EXPECT_TRUE(out->contains("M.q_proj.weight"));  // no v: left alone, no error
    EXPECT_TRUE(out->contains("M.k_proj.weight"));
}

// Records whose bytes stay in a mapped file give the tensors owned records give: fused ones as
// the list of their pieces (nothing copied), converted and folded ones made when applied.
TEST(PrepareTensors, BytesInPlaceGiveWhatOwnedBytesGive) {
    auto owned = [] {
        return list({f16_rows("L.q_proj.weight", 2, 3, 1), f16_rows("L.k_proj.weight", 1, 3, 2),
                     f16_rows("L.v_proj.weight", 1, 3, 3), f16_rows("L.gate_proj.weight", 2, 3, 4),
                     f16_rows("L.up_proj.weight", 2, 3, 5), f32("L.norm", {2}, {1.5f, -2.0f}),
                     f32("c.weight_g", {2, 1}, {2.0f, 3.0f}), f32("c.weight_v", {2, 2}, {3.0f, 4.0f, 0.0f, 5.0f})});
    };
    // keep owns the bytes moved out of each record; every record's mapped view points into it and
    // shares its ownership, so the views outlive in_place once it is consumed.
    auto keep = std::make_shared<std::vector<std::vector<std::byte>>>();
    std::vector<RawTensor> in_place = owned();
    // After the move the records own no bytes, so everything prepare_tensors reads for them must
    // come through the mapped views.
    for (RawTensor& t : in_place) keep->push_back(std::move(t.data));
    for (std::size_t i = 0; i < in_place.size(); ++i) in_place[i].mapped = MappedBytes{{(*keep)[i]}, keep};

    auto expected = prepare_tensors(owned(), std::nullopt, {});
    auto got = prepare_tensors(std::move(in_place), std::nullopt, {});
    ASSERT_TRUE(expected && got);
    ASSERT_EQ(got->size(), expected->size());
    for (const auto& [name, tensor] : *expected) {
        const PreparedTensor& t = got->at(name);
        EXPECT_EQ(t.shape, tensor.shape) << name;
        EXPECT_EQ(t.dtype, tensor.dtype) << name;
        EXPECT_EQ(t.bytes().value(), tensor.bytes().value()) << name;
    }
    // Three pieces, the middle pointing at k's buffer inside keep: the fused tensor references the
    // mapped bytes and copies none.
    EXPECT_EQ(got->at("L.qkv_proj.weight").mapped.pieces.size(), 3u);
    EXPECT_EQ(got->at("L.qkv_proj.weight").mapped.pieces[1].data(), reinterpret_cast<const std::byte*>((*keep)[1].data()));
    EXPECT_EQ(got->at("L.gate_up_proj.weight").mapped.pieces.size(), 2u);
    EXPECT_TRUE(got->at("L.norm").deferred.present());  // converted to F16
    EXPECT_TRUE(got->at("c.weight").deferred.present());  // folded
}

// Deferred bytes written into memory that holds something else already (as fresh parameter
// storage may): every byte must be written.
std::vector<std::byte> written_over_garbage(const PreparedTensor& tensor) {
    // Pre-filling with 0xAB makes any byte the deferred writer skips show up as a mismatch against
    // bytes().
    std::vector<std::byte> out(tensor.byte_length(), std::byte{0xAB});
    EXPECT_TRUE(tensor.deferred.write_into(out));
    return out;
}

// Deterministic values in [-1, 1): each step advances a 32-bit linear congruential seed, keeps its
// top 24 bits, centres them by subtracting 2^23 and divides by 2^23.
std::vector<float> pseudo_random(std::size_t count, std::uint32_t seed) {
    std::vector<float> values(count);
    for (float& v : values) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return values;
}

// A weight of many rows folds in chunks over oneTBB's pool; every row must come out as the
// same row folded on its own, in each target type.
TEST(PrepareTensors, ChunkedFoldMatchesEachRowFoldedAlone) {
    constexpr std::uint64_t kRows = 300;
    constexpr std::uint64_t kInner = 1000;  // 65 rows per chunk: five chunks
    std::vector<float> v = pseudo_random(kRows * kInner, 7);
    std::fill(v.begin() + 37 * kInner, v.begin() + 38 * kInner, 0.0f);  // a zero row: the norm's floor
    std::vector<float> g = pseudo_random(kRows, 11);
    // A zero magnitude on another row checks that g = 0 gives a zero row regardless of v.
    g[74] = 0.0f;
    for (const CompactFloat target : {CompactFloat::F16, CompactFloat::BF16, CompactFloat::F32}) {
        auto whole = prepare_tensors(list({f32("w.weight_v", {kRows, kInner, 1}, v), f32("w.weight_g", {kRows, 1, 1}, g)}),
                                     std::nullopt, {}, target);
        ASSERT_TRUE(whole) << whole.error().message();
        const PreparedTensor& folded = whole->at("w.weight");
        ASSERT_TRUE(folded.deferred.present());
        const std::vector<std::byte> bytes = written_over_garbage(folded);
        EXPECT_EQ(bytes, folded.bytes().value());
        // Every folded row has the same byte size in a given target, so row o starts at o *
        // row_bytes.
        const std::size_t row_bytes = bytes.size() / kRows;
        // Steps of 37 visit rows 0, 37, 74, ..., 296, covering the zero-direction row, the
        // zero-magnitude row and rows in every chunk.
        for (std::uint64_t o = 0; o < kRows; o += 37) {
            const std::vector<float> row(v.begin() + o * kInner, v.begin() + (o + 1) * kInner);
            // Each sampled row, refolded alone as a [1, kInner] weight with its own g, must match
            // byte for byte, so chunking must not change any rounding.
            auto alone = prepare_tensors(list({f32("r.weight_v", {1, kInner}, row), f32("r.weight_g", {1}, {g[o]})}),
                                         std::nullopt, {}, target);
            ASSERT_TRUE(alone);
            const std::vector<std::byte> expected = alone->at("r.weight").bytes().value();
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + o * row_bytes)) << "row " << o;
        }
    }
}

// Parts that are not all in place in one file (converted, or held in buffers) are fused when
// applied, each written into its own rows: the result is the conversion of the rows in order.
TEST(PrepareTensors, FusesConvertedAndMixedParts) {
    const std::vector<float> q = pseudo_random(4 * 3, 1);
    const std::vector<float> k = pseudo_random(2 * 3, 2);
    const std::vector<float> v = pseudo_random(2 * 3, 3);
    // k and v bytes live only in keep; their records carry empty data and mapped views while q is
    // owned, so one fusion mixes both sources.
    auto keep = std::make_shared<std::vector<std::vector<std::byte>>>(
        std::vector<std::vector<std::byte>>{bytes_of(k), bytes_of(v)});
    std::vector<RawTensor> tensors = list({f32("L.q_proj.weight", {4, 3}, q), f32("L.k_proj.weight", {2, 3}, {}),
                                           f32("L.v_proj.weight", {2, 3}, {})});
    tensors[1].mapped = MappedBytes{{(*keep)[0]}, keep};
    tensors[2].mapped = MappedBytes{{(*keep)[1]}, keep};
    // The expected F32 rows are q, k, v in that order, 8 rows of 3.
    std::vector<float> rows = q;
    rows.insert(rows.end(), k.begin(), k.end());
    rows.insert(rows.end(), v.begin(), v.end());

    auto converted = prepare_tensors(tensors, std::nullopt, {}, CompactFloat::BF16);
    ASSERT_TRUE(converted) << converted.error().message();
    const PreparedTensor& qkv = converted->at("L.qkv_proj.weight");
    EXPECT_EQ(qkv.dtype, DtypeCode::BF16);
    EXPECT_EQ(qkv.shape, (std::vector<std::uint64_t>{8, 3}));
    // Narrowing each part into its own rows must equal narrowing the concatenated rows in one
    // pass.
    EXPECT_EQ(written_over_garbage(qkv), convert_f32_to_bf16(bytes_of(rows)));

    // Kept as F32 for a float32 device: one part owned, two in place, copied as they are.
    auto kept = prepare_tensors(std::move(tensors), std::nullopt, {}, CompactFloat::F32);
    ASSERT_TRUE(kept);
    EXPECT_EQ(written_over_garbage(kept->at("L.qkv_proj.weight")), bytes_of(rows));
}

TEST(PrepareTensors, FusesFullSizeProjections) {
    // q 2048 + k 512 + v 512 rows give 3072, and gate 6144 + up 6144 give 12288; with only the two
    // fused results left, the map holds two tensors.
    auto out = prepare_tensors(list({f16_rows("A.q_proj.weight", 2048, 2048, 1), f16_rows("A.k_proj.weight", 512, 2048, 2),
                                     f16_rows("A.v_proj.weight", 512, 2048, 3), f16_rows("A.gate_proj.weight", 6144, 2048, 4),
                                     f16_rows("A.up_proj.weight", 6144, 2048, 5)}),
                               std::nullopt, {});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at("A.qkv_proj.weight").shape, (std::vector<std::uint64_t>{3072, 2048}));
    const auto& gate_up = out->at("A.gate_up_proj.weight");
    EXPECT_EQ(gate_up.shape, (std::vector<std::uint64_t>{12288, 2048}));
    const auto halves = halves_of(gate_up.bytes().value());
    EXPECT_EQ(halves[0], 64);                      // gate rows first
    EXPECT_EQ(halves[6144 * 2048], 80);            // then up's first element
}

TEST(PrepareTensors, FusionErrors) {
    // Zero-filled data sized from shape and dtype, so only the dtype, rank and shape differences
    // each case sets up can trigger an error; every such error is of kind Other.
    auto t = [](std::string name, std::vector<std::uint64_t> shape, DtypeCode dtype = DtypeCode::F16) {
        std::uint64_t n = 1;
        for (auto s : shape) n *= s;
        return RawTensor{std::move(name), std::move(shape), dtype, std::vector<std::byte>(n * dtype_size(dtype))};
    };
    struct Case {
        std::vector<RawTensor> tensors;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({list({t("P.q_proj.weight", {4, 2}), t("P.k_proj.weight", {2, 2}, DtypeCode::F64), t("P.v_proj.weight", {2, 2})}),
                     "qkv fusion dtype mismatch at P: q=F16 k=F64 v=F16"});
    cases.push_back({list({t("P.q_proj.weight", {4, 2}), t("P.k_proj.weight", {2, 2, 1}), t("P.v_proj.weight", {})}),
                     "qkv fusion expects 2D weights at P, got [4, 2]/[2, 2, 1]/[]"});
    cases.push_back({list({t("P.q_proj.weight", {4, 2}), t("P.k_proj.weight", {2, 2}), t("P.v_proj.weight", {2, 3})}),
                     "qkv fusion in-features mismatch at P: q=2 k=2 v=3"});
    cases.push_back({list({t("P.gate_proj.weight", {4, 2}), t("P.up_proj.weight", {4, 2}, DtypeCode::I32)}),
                     "gate/up fusion dtype mismatch at P: gate=F16 up=I32"});
    cases.push_back({list({t("P.gate_proj.weight", {4}), t("P.up_proj.weight", {4, 2})}),
                     "gate/up fusion expects 2D weights at P, got [4]/[4, 2]"});
    cases.push_back({list({t("P.gate_proj.weight", {4, 2}), t("P.up_proj.weight", {4, 3})}),
                     "gate/up fusion in-features mismatch at P: gate=2 up=3"});
    // Row counts are compared for gate/up, while q, k and v may differ in rows, as the row-order
    // case shows with 2, 1 and 1.
    cases.push_back({list({t("P.gate_proj.weight", {6144, 2}), t("P.up_proj.weight", {4096, 2})}),
                     "gate/up fusion out-features mismatch at P: gate=6144 up=4096"});
    for (Case& c : cases) {
        auto out = prepare_tensors(std::move(c.tensors), std::nullopt, {});
        ASSERT_FALSE(out) << c.message;
        EXPECT_EQ(out.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(out.error().message(), c.message);
    }
}

// For a device that takes its parameters' bytes as they are, every float tensor ends in the
// target type: 16-bit data widen exactly to F32 (as the tensor library's copy widens them, a
// bfloat16 NaN's bits kept), and F16 data stay as they are for an F16 target. Other element
// types stay what they are.
TEST(PrepareTensors, EveryFloatReachesTheTargetForADevice) {
    // A fresh list per call, since each prepare_tensors call consumes its input.
    const auto tensors = [] {
        return list({f32("a.f32", {2}, {1.0f / 3.0f, -2.5f}),
                     RawTensor{"a.bf16", {2}, DtypeCode::BF16, bytes_of(std::vector<std::uint16_t>{0x3F80, 0x7F81})},
                     RawTensor{"a.f16", {2}, DtypeCode::F16, bytes_of(std::vector<std::uint16_t>{0x3555, 0x7D01})},
                     RawTensor{"a.i64", {1}, DtypeCode::I64, bytes_of(std::vector<std::int64_t>{-7})}});
    };
    // With an F32 target, BF16 0x3F80 and 0x7F81 widen by appending 16 zero bits, F16 widens
    // exactly with its NaN payload shifted into place, and I64 keeps its type.
    auto full = prepare_tensors(tensors(), std::nullopt, {}, CompactFloat::F32, TargetFloats::Every);
    ASSERT_TRUE(full) << full.error().message();
    // Reads the bytes as 32-bit words so exact bit patterns, NaN payloads included, can be
    // compared.
    const auto words = [](const PreparedTensor& t) {
        const std::vector<std::byte> bytes = t.bytes().value();
        std::vector<std::uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    };
    for (const char* name : {"a.f32", "a.bf16", "a.f16"}) EXPECT_EQ(full->at(name).dtype, DtypeCode::F32) << name;
    EXPECT_EQ(full->at("a.f32").bytes().value(), bytes_of(std::vector<float>{1.0f / 3.0f, -2.5f}));
    EXPECT_EQ(words(full->at("a.bf16")), (std::vector<std::uint32_t>{0x3F800000u, 0x7F810000u}));
    EXPECT_EQ(words(full->at("a.f16")), (std::vector<std::uint32_t>{0x3EAAA000u, 0x7FE02000u}));
    EXPECT_EQ(full->at("a.i64").dtype, DtypeCode::I64);

    auto half = prepare_tensors(tensors(), std::nullopt, {}, CompactFloat::F16, TargetFloats::Every);
    ASSERT_TRUE(half);
    for (const char* name : {"a.f32", "a.bf16", "a.f16"}) EXPECT_EQ(half->at(name).dtype, DtypeCode::F16) << name;
    // For an F16 target, F16 data pass through unchanged, including the NaN pattern 0x7D01, while
    // BF16 is narrowed.
    EXPECT_EQ(halves_of(half->at("a.f16").bytes().value()), (std::vector<std::uint16_t>{0x3555, 0x7D01}));
    EXPECT_EQ(halves_of(half->at("a.bf16").bytes().value()), (std::vector<std::uint16_t>{0x3C00, 0x7E08}));
}

// A device streams a tensor through a bounded buffer: every range of a tensor's bytes, whatever
// form they take (a conversion, a widening, a weight-norm fold, a fusion of converted parts, bytes
// kept as they are), also one that starts or ends inside an element or a folded row, is that
// slice of the whole; a range past the end writes nothing and is an error.
TEST(PrepareTensors, AnyRangeOfATensorsBytesIsThatSliceOfTheWhole) {
    const auto tensors = [] {
        return list({f32("w.weight", {3, 5}, pseudo_random(15, 1)),
                     RawTensor{"b.weight", {9}, DtypeCode::BF16, bytes_of(std::vector<std::uint16_t>(9, 0x3FC0))},
                     f32("c.weight_v", {5, 7}, pseudo_random(35, 3)), f32("c.weight_g", {5}, pseudo_random(5, 4)),
                     f32("L.q_proj.weight", {2, 3}, pseudo_random(6, 5)), f32("L.k_proj.weight", {1, 3}, pseudo_random(3, 6)),
                     f32("L.v_proj.weight", {1, 3}, pseudo_random(3, 7))});
    };
    for (const CompactFloat target : {CompactFloat::F16, CompactFloat::F32}) {
        auto prepared = prepare_tensors(tensors(), std::nullopt, {}, target, TargetFloats::Every);
        ASSERT_TRUE(prepared) << prepared.error().message();
        // The fold and the q/k/v fusion leave four tensors: w, b, the folded c and the fused qkv.
        auto lazy = lazy_tensors_of_file(std::move(*prepared), nullptr, 0.0f, 1.0f);
        ASSERT_TRUE(lazy);
        ASSERT_EQ(lazy->size(), 4u);
        for (const LazyTensor& tensor : *lazy) {
            const std::string name = tensor.name();
            // The producer's owned bytes serve as the whole tensor against which every range is
            // compared.
            const TensorData data = (*tensor.producer)().value();
            const std::vector<std::byte> whole = *data.owned_bytes().value();
            ASSERT_EQ(whole.size(), data.byte_length());
            // Offsets run up to the size itself, so an empty range at the very end is also written
            // and must succeed.
            for (std::size_t offset = 0; offset <= whole.size(); ++offset) {
                for (const std::size_t length : {std::size_t{1}, std::size_t{3}, std::size_t{17}, whole.size() - offset}) {
                    // Lengths reaching past the end are skipped here; an overrun is checked on its
                    // own below.
                    if (length > whole.size() - offset) continue;
                    std::vector<std::byte> out(length, std::byte{0xAB});
                    ASSERT_TRUE(data.write_range(offset, out)) << name;
                    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)))
                        << name << " bytes " << offset << " + " << length;
                }
            }
            // Two bytes from the last byte reach one past the end, so the write must be refused
            // with the exact byte range and the tensor size in the message.
            std::vector<std::byte> past(2);
            auto refused = data.write_range(whole.size() - 1, past);
            ASSERT_FALSE(refused) << name;
            EXPECT_EQ(refused.error().message(), "bytes " + std::to_string(whole.size() - 1) + " to " +
                                                     std::to_string(whole.size() + 1) + " asked of a tensor of " +
                                                     std::to_string(whole.size()) + " bytes");
        }
    }
}

// F16 0x0001 is the smallest subnormal, 2^-24, and must widen exactly instead of flushing to zero.
TEST(DecodeWeightNorm, WidensEachElementType) {
    auto f16 = decode_weight_norm_tensor(DtypeCode::F16, bytes_of(std::vector<std::uint16_t>{0x3C00, 0x7D01, 0x0001}));
    ASSERT_TRUE(f16);
    EXPECT_EQ((*f16)[0], 1.0f);
    std::uint32_t nan_bits;
    std::memcpy(&nan_bits, &(*f16)[1], 4);
    EXPECT_EQ(nan_bits, 0x7FE02000u);  // quiet, payload kept
    EXPECT_EQ((*f16)[2], 0x1p-24f);

    auto bf16 = decode_weight_norm_tensor(DtypeCode::BF16, bytes_of(std::vector<std::uint16_t>{0xC040, 0x7F81}));
    ASSERT_TRUE(bf16);
    EXPECT_EQ((*bf16)[0], -3.0f);
    std::memcpy(&nan_bits, &(*bf16)[1], 4);
    EXPECT_EQ(nan_bits, 0x7FC10000u);

    // Seven bytes of F32 hold one whole element; the three trailing bytes are ignored rather than
    // reported.
    auto partial = decode_weight_norm_tensor(DtypeCode::F32, std::vector<std::byte>(7));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->size(), 1u);
}

}  // namespace
}  // namespace tessalin
