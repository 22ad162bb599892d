/*
 * Tests ParameterApplier, which matches a list of lazy tensors against parameters named by nested
 * Scope objects. Through map_param it copies the matching data into each parameter, and finish()
 * returns a LoadReport of applied, missing, unused and failed names. MiniTree drives the applier
 * over a fixed tree of list weights and one norm gamma. Other tests build the applier by hand to
 * reach a host conversion, a file whose reads fail, or a ParameterSink that takes meta-device
 * parameters. The CopyIntoParameter tests call copy_into_parameter directly on mapped pieces and
 * on deferred bytes, checking where the bytes are written and when too few are refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <torch/types.h>

#include "weights/float16.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/parameter_applier.hpp"
#include "weights/torch_tensor_data.hpp"
#include "weights/weight_preparation.hpp"
#include "support/raw_bytes.hpp"

namespace tessalin {
namespace {

using testing::halves_of;

// A fresh shared byte counter starting at zero, so each tensor made with it counts its bytes apart
// from the others.
ByteCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// An F16 tensor whose elements are 1, 2, 3, ...
LazyTensor f16_counting(const std::string& name, std::vector<std::uint64_t> shape) {
    // Element i holds i + 1, so a [2, 3] tensor reads 1 to 6 row by row. Every integer up to 2048
    // is exact in F16, so these values survive the conversions checked below.
    std::uint64_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<std::byte> data(n * 2);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint16_t h = f32_to_f16_bits(static_cast<float>(i + 1));
        std::memcpy(data.data() + 2 * i, &h, 2);
    }
    return *raw_tensor_to_lazy(name, PreparedTensor{std::move(shape), DtypeCode::F16, std::move(data)}, new_counter(),
                               nullptr, 1, 0, 1);
}

// Keeps the name, shape and F16 type of a counting tensor but swaps its producer for one that
// throws or returns an error. The applier therefore finds the tensor by name and fails only when
// it asks for the bytes.
LazyTensor failing(const std::string& name, std::vector<std::uint64_t> shape, bool throws) {
    LazyTensor t = f16_counting(name, shape);
    t.producer = std::make_shared<const std::function<Result<TensorData>()>>([throws]() -> Result<TensorData> {
        if (throws) throw std::runtime_error("disk on fire");
        return std::unexpected(VoxCpmError::other("bad bytes"));
    });
    return t;
}

// A miniature tree: root { layers: [10 Linear-like entries], norm: LayerNorm-like { gamma } }.
struct MiniTree {
    // Eleven [2, 3] BFloat16 weights, indices 0 to 10, so that layers.10.weight exists and sorts
    // before layers.2.weight.
    std::vector<torch::Tensor> weights;
    torch::Tensor gamma;
    MiniTree() {
        for (int i = 0; i < 11; ++i) weights.push_back(torch::zeros({2, 3}, torch::kBFloat16));
        gamma = torch::zeros({3}, torch::kBFloat16);
    }
    // Each Scope adds a name segment and a container kind while it lives and removes them when
    // destroyed. The current name is therefore the dotted join of the open scopes, such as
    // layers.4.weight, and the braces close the scopes in reverse order of opening.
    LoadReport apply(std::vector<LazyTensor> tensors) {
        ParameterApplier a(std::move(tensors), TorchLayoutAdapter{});
        {
            ParameterApplier::Scope layers(a, "layers", "Struct:Root");
            for (std::size_t i = 0; i < weights.size(); ++i) {
                ParameterApplier::Scope element(a, std::to_string(i), std::string(kListElementContainer));
                ParameterApplier::Scope weight(a, "weight", "Struct:Linear");
                // Looks up the tensor under the current name. The parameter is then either filled
                // in place or recorded as missing, wrong in shape or failed.
                a.map_param(weights[i]);
            }
        }
        {
            ParameterApplier::Scope norm(a, "norm", "Struct:Root");
            ParameterApplier::Scope g(a, "gamma", "Struct:LayerNorm");
            a.map_param(gamma);
        }
        // Every scope has closed by now, so the name is back to empty.
        EXPECT_EQ(a.current_name(), "");
        return a.finish();
    }
};

std::vector<std::string> missing_names(const LoadReport& r) {
    std::vector<std::string> names;
    for (const auto& m : r.missing) names.push_back(m.name);
    return names;
}

TEST(ParameterApplier, FiveListsOfASyntheticFile) {
    MiniTree tree;
    // Remembered so the test can show later that applying keeps the parameter's storage instead of
    // replacing the tensor.
    const void* identity = tree.weights[4].data_ptr();
    std::vector<LazyTensor> tensors;
    tensors.push_back(f16_counting("layers.4.weight", {2, 3}));
    tensors.push_back(f16_counting("layers.1.weight", {3, 2}));       // shape does not fit
    tensors.push_back(failing("layers.2.weight", {2, 3}, false));     // producer error
    tensors.push_back(failing("layers.3.weight", {2, 3}, true));      // producer throws
    tensors.push_back(failing("layers.0.weight", {2, 3}, false));     // replaced by the next one
    tensors.push_back(f16_counting("layers.0.weight", {2, 3}));
    tensors.push_back(f16_counting("layers.03.weight", {2, 3}));      // padded index matches nothing
    tensors.push_back(f16_counting("layers/5/weight", {2, 3}));       // other separator
    tensors.push_back(f16_counting("Layers.6.weight", {2, 3}));       // other case
    tensors.push_back(f16_counting("base.rope.cos", {4}));
    tensors.push_back(f16_counting("norm.weight", {3}));              // found under the checkpoint's name

    const LoadReport r = tree.apply(std::move(tensors));

    // The report uses the walk's name, norm.gamma, although the tensor was stored as norm.weight,
    // which is therefore not unused. Applied names keep visit order, with the list entries before
    // the norm.
    EXPECT_EQ(r.applied, (std::vector<std::string>{"layers.0.weight", "layers.4.weight", "norm.gamma"}));
    EXPECT_TRUE(r.skipped.empty());
    // Layers 1 to 3 were found, so their failures count as errors, not as missing. The rest are
    // sorted as strings, which puts 10 before 5.
    EXPECT_EQ(missing_names(r), (std::vector<std::string>{"layers.10.weight", "layers.5.weight", "layers.6.weight",
                                                           "layers.7.weight", "layers.8.weight", "layers.9.weight"}));
    EXPECT_EQ(r.missing.front().container_path, "Struct:Root.Vec.Struct:Linear");
    // Unused names are sorted by byte value, so the capital L of Layers.6.weight comes before the
    // lowercase names.
    EXPECT_EQ(r.unused, (std::vector<std::string>{"Layers.6.weight", "base.rope.cos", "layers.03.weight", "layers/5/weight"}));
    // Errors keep visit order: layers 1, 2 and 3. The earlier failing layers.0.weight produced no
    // error because the later entry of the same name replaced it.
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(std::get<WrongShape>(r.errors[0]), (WrongShape{"layers.1.weight", {2, 3}, {3, 2}}));
    // A returned producer error is wrapped after a fixed prefix in its own rendering, while a
    // thrown exception's text is kept inside the message.
    EXPECT_EQ(std::get<DataLoadFailed>(r.errors[1]),
              (DataLoadFailed{"layers.2.weight", "Failed to load tensor data: Other(\"bad bytes\")"}));
    EXPECT_EQ(std::get<DataLoadFailed>(r.errors[2]).name, "layers.3.weight");
    EXPECT_NE(std::get<DataLoadFailed>(r.errors[2]).message.find("disk on fire"), std::string::npos);

    // Applied in place: same storage, converted to the parameter's dtype.
    EXPECT_EQ(tree.weights[4].data_ptr(), identity);
    EXPECT_EQ(tree.weights[4].scalar_type(), torch::kBFloat16);
    // arange(1, 7) gives 1 to 6, the values f16_counting wrote, now stored as BFloat16.
    EXPECT_TRUE(torch::equal(tree.weights[4], torch::arange(1, 7, torch::kFloat).reshape({2, 3}).to(torch::kBFloat16)));
    EXPECT_TRUE(torch::equal(tree.gamma, torch::tensor({1.0f, 2.0f, 3.0f}).to(torch::kBFloat16)));
    // Not applied: untouched.
    EXPECT_TRUE(torch::equal(tree.weights[1], torch::zeros({2, 3}, torch::kBFloat16)));
    EXPECT_TRUE(torch::equal(tree.weights[2], torch::zeros({2, 3}, torch::kBFloat16)));
}

TEST(ParameterApplier, EmptyFileLeavesEverythingMissing) {
    MiniTree tree;
    const LoadReport r = tree.apply({});
    EXPECT_TRUE(r.applied.empty());
    EXPECT_TRUE(r.unused.empty());
    EXPECT_TRUE(r.errors.empty());
    // Eleven weights and the gamma.
    EXPECT_EQ(r.missing.size(), 12u);
    EXPECT_TRUE(std::is_sorted(r.missing.begin(), r.missing.end()));
    EXPECT_EQ(r.missing[2].name, "layers.10.weight");  // "10" sorts before "2"
    EXPECT_EQ(r.missing[3].name, "layers.2.weight");
}

TEST(ParameterApplier, ProgressAdvancesOnlyForAppliedTensors) {
    MiniTree tree;
    std::vector<float> seen;
    auto progress = std::make_shared<const std::function<void(float)>>([&](float p) { seen.push_back(p); });
    auto counter = new_counter();
    // All three tensors share one counter and one progress callback, and each is 24 bytes of F32
    // for a [2, 3] shape. Each report therefore reflects the bytes produced so far across the
    // tensors.
    auto make = [&](const std::string& name) {
        return *raw_tensor_to_lazy(name, PreparedTensor{{2, 3}, DtypeCode::F32, std::vector<std::byte>(24)}, counter,
                                   progress, 72, 0.25f, 1.0f);
    };
    tree.apply({make("layers.0.weight"), make("layers.1.weight"), make("unmatched")});
    EXPECT_EQ(seen, (std::vector<float>{0.5f, 0.75f}));  // the unmatched tensor is never produced
}

// Bytes left in place (a fused tensor's pieces) land in the parameter as the concatenation
// would, in its own element type; too few of them are refused like owned bytes.
TEST(CopyIntoParameter, PiecesInPlaceFillTheParameterInOrder) {
    // Twelve BFloat16 values, 1 to 12, at two bytes each. The two 12-byte pieces below are taken
    // second half first, so the result must show 7 to 12 before 1 to 6.
    auto file = std::make_shared<std::vector<std::byte>>(12 * 2);
    for (int i = 0; i < 12; ++i) {
        const std::uint16_t h = f32_to_bf16_bits(static_cast<float>(i + 1));
        std::memcpy(file->data() + 2 * i, &h, 2);
    }
    const std::span<const std::byte> all(*file);
    TensorData data{nullptr, {4, 3}, DtypeCode::BF16, MappedBytes{{all.subspan(12, 12), all.subspan(0, 12)}, file}};
    const torch::Tensor expected =
        torch::cat({torch::arange(7, 13), torch::arange(1, 7)}).to(torch::kFloat).reshape({4, 3});
    // The same pieces go into a BFloat16 parameter, copied as they are, and into a Float one,
    // converted.
    for (const auto type : {torch::kBFloat16, torch::kFloat}) {
        torch::Tensor param = torch::zeros({4, 3}, type);
        ASSERT_TRUE(copy_into_parameter(param, data));
        EXPECT_TRUE(torch::equal(param.to(torch::kFloat), expected)) << type;
    }
    TensorData single{nullptr, {2, 3}, DtypeCode::BF16, MappedBytes{{all.subspan(0, 12)}, file}};
    torch::Tensor param = torch::zeros({2, 3}, torch::kBFloat16);
    ASSERT_TRUE(copy_into_parameter(param, single));
    EXPECT_TRUE(torch::equal(param.to(torch::kFloat), torch::arange(1, 7).to(torch::kFloat).reshape({2, 3})));

    // The two pieces hold 24 bytes, but a [4, 4] BFloat16 shape needs 32, so the copy is refused
    // with both sizes in the message.
    TensorData short_data{nullptr, {4, 4}, DtypeCode::BF16, data.mapped};
    torch::Tensor wide = torch::zeros({4, 4}, torch::kBFloat16);
    auto refused = copy_into_parameter(wide, short_data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "tensor data of 24 bytes is too short for shape [4, 4] of BF16");
}

// Deferred bytes (a conversion, a fold, a fusion) are made straight into a parameter of their own
// element type; a parameter of another type gets them through a buffer, converted.
TEST(CopyIntoParameter, DeferredBytesAreMadeInsideTheParameter) {
    // Records where the writer was told to write, so a write into the parameter can be told apart
    // from one into a buffer.
    const std::byte* written_at = nullptr;
    // Declares 12 bytes. The writer ignores its offset and always fills six BFloat16 values, 1 to
    // 6.
    DeferredBytes counting(12, [&](std::size_t, std::span<std::byte> out) -> Result<void> {
        written_at = out.data();
        for (int i = 0; i < 6; ++i) {
            const std::uint16_t h = f32_to_bf16_bits(static_cast<float>(i + 1));
            std::memcpy(out.data() + 2 * i, &h, 2);
        }
        return {};
    });
    const TensorData data{nullptr, {2, 3}, DtypeCode::BF16, {}, counting};
    const torch::Tensor expected = torch::arange(1, 7).to(torch::kFloat).reshape({2, 3});

    torch::Tensor same = torch::zeros({2, 3}, torch::kBFloat16);
    ASSERT_TRUE(copy_into_parameter(same, data));
    // With the same element type and contiguous storage, the bytes are written straight into the
    // parameter's memory.
    EXPECT_EQ(written_at, static_cast<const std::byte*>(same.data_ptr()));
    EXPECT_TRUE(torch::equal(same.to(torch::kFloat), expected));

    torch::Tensor wider = torch::zeros({2, 3}, torch::kFloat);
    ASSERT_TRUE(copy_into_parameter(wider, data));
    // A Float parameter needs 24 bytes, so the 12 BFloat16 bytes go to a separate buffer and are
    // converted from there.
    EXPECT_NE(written_at, static_cast<const std::byte*>(wider.data_ptr()));
    EXPECT_TRUE(torch::equal(wider, expected));

    // A parameter that is not contiguous (a transposed view) is filled through a buffer too.
    torch::Tensor storage = torch::zeros({3, 2}, torch::kBFloat16);
    torch::Tensor transposed = storage.t();
    ASSERT_TRUE(copy_into_parameter(transposed, data));
    EXPECT_TRUE(torch::equal(transposed.to(torch::kFloat), expected));

    // A [4, 3] BFloat16 shape needs 24 bytes against the 12 declared, so nothing is written.
    TensorData too_short{nullptr, {4, 3}, DtypeCode::BF16, {}, counting};
    torch::Tensor larger = torch::zeros({4, 3}, torch::kBFloat16);
    auto refused = copy_into_parameter(larger, too_short);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "tensor data of 12 bytes is too short for shape [4, 3] of BF16");
}

TEST(HostTensor, WidensUnsignedTypesAndRejectsShortData) {
    std::vector<std::byte> u16(4);
    // 65535 is the largest 16-bit unsigned value; read as signed it would be -1, so the expected
    // 65535.0 shows the U16 data are widened as unsigned.
    const std::uint16_t a = 65535, b = 7;
    std::memcpy(u16.data(), &a, 2);
    std::memcpy(u16.data() + 2, &b, 2);
    MiniTree tree;
    torch::Tensor param = torch::zeros({2}, torch::kFloat);
    ParameterApplier applier({*raw_tensor_to_lazy("p", PreparedTensor{{2}, DtypeCode::U16, u16}, new_counter(), nullptr,
                                                  4, 0, 1)},
                             TorchLayoutAdapter{});
    {
        ParameterApplier::Scope s(applier, "p", "Struct:Root");
        applier.map_param(param);
    }
    EXPECT_EQ(applier.finish().applied, std::vector<std::string>{"p"});
    EXPECT_TRUE(torch::equal(param, torch::tensor({65535.0f, 7.0f})));

    // Fewer bytes than the shape needs: reported, nothing read past the buffer.
    torch::Tensor q = torch::zeros({4}, torch::kFloat);
    // F32 of shape [4] needs 16 bytes, and only 8 are given.
    ParameterApplier short_data({*raw_tensor_to_lazy("q", PreparedTensor{{4}, DtypeCode::F32, std::vector<std::byte>(8)},
                                                     new_counter(), nullptr, 8, 0, 1)},
                                TorchLayoutAdapter{});
    {
        ParameterApplier::Scope s(short_data, "q", "Struct:Root");
        short_data.map_param(q);
    }
    const LoadReport r = short_data.finish();
    EXPECT_TRUE(r.applied.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    // The size check surfaces as a DataLoadFailed wrapping the producer's error, not as a
    // WrongShape, since the declared shape itself fits the parameter.
    EXPECT_EQ(std::get<DataLoadFailed>(r.errors[0]).message,
              "Failed to load tensor data: Other(\"tensor data of 8 bytes is too short for shape [4] of F32\")");
}

// Bytes in place in a mapped file whose reads fail (the file shrank during the load): the first
// such tensor is the applier's read failure, no entry of the report, and no parameter after it
// gets anything, even from bytes that could still be read; the walk's caller fails the file.
TEST(ParameterApplier, AFileThatCannotBeReadStopsTheApplication) {
    MiniTree tree;
    // 132 zero bytes, one 12-byte slot per list weight. The reader below fails every read, so the
    // values of the bytes never matter.
    auto file = std::make_shared<std::vector<std::byte>>(11 * 12, std::byte{0});
    const std::span<const std::byte> all(*file);
    const auto reader = std::make_shared<const PieceReader>(
        [](std::span<const std::byte>, std::span<std::byte>) -> std::expected<void, IoError> {
            return std::unexpected(IoError::custom(IoError::Kind::UnexpectedEof, "the file shrank"));
        });
    std::vector<LazyTensor> tensors;
    tensors.push_back(f16_counting("layers.0.weight", {2, 3}));
    for (int i = 1; i < 3; ++i) {
        // Layers 1 and 2 point at pieces of the file and read them through the failing reader,
        // while layers 0 and 3 own their bytes.
        PreparedTensor mapped{{2, 3}, DtypeCode::BF16, {}, {{all.subspan(12 * i, 12)}, file, reader}};
        tensors.push_back(*raw_tensor_to_lazy("layers." + std::to_string(i) + ".weight", std::move(mapped),
                                              new_counter(), nullptr, 1, 0, 1));
    }
    tensors.push_back(f16_counting("layers.3.weight", {2, 3}));

    ParameterApplier a(std::move(tensors), TorchLayoutAdapter{});
    for (std::size_t i = 0; i < 4; ++i) {
        // The three scopes reopen on each pass, giving the names layers.0.weight to
        // layers.3.weight.
        ParameterApplier::Scope element(a, "layers", "Struct:Root");
        ParameterApplier::Scope index(a, std::to_string(i), std::string(kListElementContainer));
        ParameterApplier::Scope weight(a, "weight", "Struct:Linear");
        a.map_param(tree.weights[i]);
    }
    // The read failure of layers.1 is kept on the applier and read before finish(); it is not one
    // of the report's errors.
    ASSERT_TRUE(a.failure().has_value());
    EXPECT_EQ(a.failure()->message(), "I/O error: the file shrank");
    const LoadReport r = a.finish();
    // Only the tensor before the failure is applied; layers.2 and the owned layers.3 are not
    // tried.
    EXPECT_EQ(r.applied, std::vector<std::string>{"layers.0.weight"});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(torch::equal(tree.weights[3], torch::zeros({2, 3}, torch::kBFloat16)))
        << "nothing is applied once the file cannot be read";
}

// With a sink (a tree on the meta device) each parameter's data go to the sink as they are: data
// of another element type than the parameter's are an entry of the report, as a wrong shape is,
// and nothing reaches the sink for them; the sink's own error stops the application like a file
// that cannot be read, and no later parameter is handed on.
TEST(ParameterApplier, HandsMetaParametersToTheSink) {
    // Copies every byte a source writes into a vector, or fails on each call when failing is set,
    // so the test sees exactly what reached the sink.
    struct RecordingSink final : ParameterSink {
        std::vector<std::vector<std::byte>> taken;
        bool failing = false;
        Result<void> take(const torch::Tensor& tensor, const ByteSource& bytes) override {
            EXPECT_TRUE(tensor.is_meta());
            if (failing) return std::unexpected(VoxCpmError::other("the device was lost"));
            std::vector<std::byte> value(bytes.size);
            // Asks for the whole source, from offset zero, into a buffer sized to it.
            if (auto written = bytes.write(0, value); !written) return written;
            taken.push_back(std::move(value));
            return {};
        }
    };
    const auto meta = [](c10::ScalarType type) {
        return torch::empty({2, 3}, torch::TensorOptions().device(torch::kMeta).dtype(type));
    };
    // All four are [2, 3] meta tensors. Only p1 is Float, so the F16 data offered for it cannot
    // pass as they are.
    std::vector<torch::Tensor> params{meta(torch::kHalf), meta(torch::kFloat), meta(torch::kHalf), meta(torch::kHalf)};
    const auto apply = [&](RecordingSink& sink) {
        std::vector<LazyTensor> tensors;
        for (int i = 0; i < 4; ++i) tensors.push_back(f16_counting("p" + std::to_string(i), {2, 3}));
        ParameterApplier a(std::move(tensors), TorchLayoutAdapter{}, &sink);
        for (std::size_t i = 0; i < params.size(); ++i) {
            ParameterApplier::Scope name(a, "p" + std::to_string(i), "Struct:Root");
            a.map_param(params[i]);
        }
        // The stop reason is read before finish() and returned beside the report.
        auto failure = a.failure();
        return std::make_pair(failure, a.finish());
    };

    RecordingSink sink;
    const auto [failure, report] = apply(sink);
    EXPECT_FALSE(failure);
    EXPECT_EQ(report.applied, (std::vector<std::string>{"p0", "p2", "p3"}));
    ASSERT_EQ(report.errors.size(), 1u);
    // Six F16 values take 12 bytes, while six Float values need 24, so p1 is refused and never
    // handed to the sink.
    EXPECT_EQ(std::get<DataLoadFailed>(report.errors[0]).message,
              "Failed to load tensor data: 12 bytes of F16 do not fill a parameter of 6 values of Float");
    ASSERT_EQ(sink.taken.size(), 3u);
    // p0's bytes reach the sink unconverted, as the F16 halves f16_counting wrote for 1 to 6.
    EXPECT_EQ(halves_of(sink.taken[0]), (std::vector<std::uint16_t>{0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600}));

    // This sink fails on the first parameter, p0, so p1's type mismatch is never reached and the
    // report stays empty.
    RecordingSink lost;
    lost.failing = true;
    const auto [lost_failure, lost_report] = apply(lost);
    ASSERT_TRUE(lost_failure);
    EXPECT_EQ(lost_failure->message(), "the device was lost");
    EXPECT_TRUE(lost_report.applied.empty());
    EXPECT_TRUE(lost_report.errors.empty()) << "once the device has failed, nothing more is tried";
}

}  // namespace
}  // namespace tessalin
