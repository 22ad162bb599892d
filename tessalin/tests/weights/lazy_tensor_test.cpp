/*
 * Tests the lazy tensor layer. raw_tensor_to_lazy wraps a prepared tensor in a producer that
 * yields TensorData when called and adds its byte count to a shared counter. progress_in_range
 * maps such a count onto a lo..hi slice of progress. transpose_matrix swaps the two dimensions of
 * a byte matrix, and transposed_view defers that work into a new producer. TorchLayoutAdapter
 * renames parameters by the innermost module type, and lazy_tensors_of_file converts a whole file
 * of tensors with one counter and one total.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "weights/lazy_tensor.hpp"

namespace tessalin {
namespace {

// Each call gives a fresh counter at zero; tensors that report against one total must share the
// same counter.
ByteCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Zero-filled bytes whose length is chosen apart from the shape, so tests can set both freely.
PreparedTensor bytes_tensor(std::vector<std::uint64_t> shape, std::size_t size, DtypeCode dtype = DtypeCode::F16) {
    return PreparedTensor{std::move(shape), dtype, std::vector<std::byte>(size)};
}

// Arguments after the counter are the progress callback, the total byte count, and the lo and hi
// ends of the range. BOOL and both 8-bit float types fail as Unsupported with the exact message.
// The other twelve dtypes succeed when the data is one element of shape {1}.
TEST(RawTensorToLazy, RejectsElementTypesTheTensorLibraryLacks) {
    for (const DtypeCode dtype : {DtypeCode::BOOL, DtypeCode::F8_E5M2, DtypeCode::F8_E4M3}) {
        auto lazy = raw_tensor_to_lazy("x", bytes_tensor({1}, 1, dtype), new_counter(), nullptr, 1, 0, 1);
        ASSERT_FALSE(lazy);
        EXPECT_EQ(lazy.error().kind(), VoxCpmError::Kind::Unsupported);
        EXPECT_EQ(lazy.error().message(), "Unsupported: safetensors dtype " + std::string(dtype_name(dtype)) +
                                              " has no equivalent element type in the tensor library");
    }
    for (const DtypeCode dtype : {DtypeCode::U8, DtypeCode::I8, DtypeCode::I16, DtypeCode::U16, DtypeCode::F16,
                                  DtypeCode::BF16, DtypeCode::I32, DtypeCode::U32, DtypeCode::F32, DtypeCode::F64,
                                  DtypeCode::I64, DtypeCode::U64})
        EXPECT_TRUE(raw_tensor_to_lazy("x", bytes_tensor({1}, dtype_size(dtype), dtype), new_counter(), nullptr, 1, 0, 1))
            << dtype_name(dtype);
}

// The name splits at every dot with empty pieces kept, and name() joins the pieces back to the
// original string. The producer is called twice and must return the same bytes, dtype and shape
// each time.
TEST(RawTensorToLazy, PathKeepsEmptyPiecesAndDataRoundTrips) {
    PreparedTensor t{{2}, DtypeCode::I16, {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}};
    auto lazy = raw_tensor_to_lazy("a..b.", t, new_counter(), nullptr, 4, 0, 1);
    ASSERT_TRUE(lazy);
    EXPECT_EQ(lazy->path, (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(lazy->name(), "a..b.");
    EXPECT_TRUE(lazy->container_types.empty());
    EXPECT_NE(lazy->param_id, 0u);
    EXPECT_EQ(lazy->shape, (std::vector<std::uint64_t>{2}));
    for (int call = 0; call < 2; ++call) {  // a producer may run more than once
        auto data = (*lazy->producer)();
        ASSERT_TRUE(data);
        EXPECT_EQ(*data->bytes, t.data);
        EXPECT_EQ(data->dtype, DtypeCode::I16);
        EXPECT_EQ(data->shape, t.shape);
    }
}

// Worked numbers: a's 100 bytes of the 400 total give 0.25 + 0.75 * 100 / 400 = 0.4375. Running b
// adds 300, which reaches 400 / 400 and gives 1.0. Running a again pushes the counter to 500, and
// progress is clamped at hi.
TEST(RawTensorToLazy, ProgressByBytesOverTheRange) {
    std::vector<float> seen;
    auto progress = std::make_shared<const std::function<void(float)>>([&](float p) { seen.push_back(p); });
    auto counter = new_counter();
    auto a = raw_tensor_to_lazy("a", bytes_tensor({50}, 100), counter, progress, 400, 0.25f, 1.0f);
    auto b = raw_tensor_to_lazy("b", bytes_tensor({150}, 300), counter, progress, 400, 0.25f, 1.0f);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(seen.empty());  // nothing until a producer runs
    ASSERT_TRUE((*a->producer)());
    ASSERT_TRUE((*b->producer)());
    ASSERT_TRUE((*a->producer)());  // a second run counts again, clamped at hi
    EXPECT_EQ(seen, (std::vector<float>{0.4375f, 1.0f, 1.0f}));
    EXPECT_EQ(counter->load(), 500u);

    // Empty tensors (total 0) report lo; without a callback the counter stays untouched.
    seen.clear();
    // With a total of 0 the divisor is max(0, 1), and 0 bytes gives lo.
    auto empty = raw_tensor_to_lazy("e", bytes_tensor({0}, 0), new_counter(), progress, 0, 0.91f, 1.0f);
    ASSERT_TRUE((*empty->producer)());
    EXPECT_EQ(seen, std::vector<float>{0.91f});
    auto quiet_counter = new_counter();
    // Without a callback the producer still succeeds, but the counter is never advanced.
    auto quiet = raw_tensor_to_lazy("q", bytes_tensor({4}, 8), quiet_counter, nullptr, 8, 0, 1);
    ASSERT_TRUE((*quiet->producer)());
    EXPECT_EQ(quiet_counter->load(), 0u);
}

TEST(Progress, ValuesInThirtyTwoBitFloats) {
    EXPECT_EQ(progress_in_range(100, 400, 0.25f, 1.0f), 0.4375f);
    EXPECT_EQ(progress_in_range(0, 0, 0.22f, 0.88f), 0.22f);
    // 5 / max(0, 1) is far past 1, so the result clamps to hi.
    EXPECT_EQ(progress_in_range(5, 0, 0.22f, 0.88f), 0.88f);  // max(total, 1), then clamped
    // The fraction is formed in float before scaling by hi - lo, so the result equals 0.88f *
    // (1.0f / 3.0f) bit for bit.
    EXPECT_EQ(progress_in_range(1, 3, 0.0f, 0.88f), 0.88f * (1.0f / 3.0f));
    // Large counts go through float conversion of both operands.
    EXPECT_EQ(progress_in_range(1ull << 40, (1ull << 41) + 1, 0.0f, 1.0f), 0.5f);
}

// Each byte depends on both the element index and the byte position within it, wrapping at 256. A
// misplaced element or a swapped byte inside one therefore changes the output.
std::vector<std::byte> numbered(std::size_t count, std::size_t width) {
    std::vector<std::byte> bytes(count * width);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t b = 0; b < width; ++b) bytes[i * width + b] = static_cast<std::byte>((i * 7 + b * 131 + 1) & 0xFF);
    return bytes;
}

// Element (i, j) of the rows x cols input goes to (j, i) of the cols x rows output, using a plain
// element loop as the reference.
std::vector<std::byte> reference_transpose(const std::vector<std::byte>& src, std::uint64_t rows, std::uint64_t cols,
                                           std::size_t width) {
    std::vector<std::byte> out(src.size());
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t j = 0; j < cols; ++j)
            std::memcpy(&out[(j * rows + i) * width], &src[(i * cols + j) * width], width);
    return out;
}

// The 3 x 2 input rows (1 2), (3 4) and (5 6) read out column by column as 1 3 5 2 4 6. Only the
// first byte of each element is set.
TEST(TransposeMatrix, SmallExampleInEveryWidth) {
    for (const std::size_t width : {1, 2, 4, 8}) {
        std::vector<std::byte> src(6 * width);
        for (std::size_t i = 0; i < 6; ++i) src[i * width] = static_cast<std::byte>(i + 1);
        const auto out = transpose_matrix(src, 3, 2, width);
        std::vector<int> firsts;
        for (std::size_t i = 0; i < 6; ++i) firsts.push_back(static_cast<int>(out[i * width]));
        EXPECT_EQ(firsts, (std::vector<int>{1, 3, 5, 2, 4, 6})) << width;
    }
}

// Both the one-thread arena and the default pool must match the reference on every width. That
// includes shapes with a zero dimension, which must give empty output.
TEST(TransposeMatrix, TilesAndChunksMatchTheElementLoop) {
    struct Shape {
        std::uint64_t rows, cols;
    };
    // Chunk and tile edges: 64 and 130 columns (chunks of 64, 64, 2), rows past a tile, empty.
    const Shape shapes[] = {{3, 130}, {130, 3}, {65, 64}, {200, 129}, {1, 1}, {0, 5}, {5, 0}};
    for (const std::size_t width : {1, 2, 4, 8}) {
        for (const Shape s : shapes) {
            const auto src = numbered(s.rows * s.cols, width);
            std::vector<std::byte> serial;
            oneapi::tbb::task_arena(1).execute([&] { serial = transpose_matrix(src, s.rows, s.cols, width); });
            const auto parallel = transpose_matrix(src, s.rows, s.cols, width);
            const auto expected = reference_transpose(src, s.rows, s.cols, width);
            EXPECT_EQ(parallel, expected) << s.rows << "x" << s.cols << " width " << width;
            EXPECT_EQ(serial, expected) << s.rows << "x" << s.cols << " width " << width;
        }
    }
}

// Making the view swaps the shape and assigns a non-zero param_id without running the source
// producer. Calling the view's producer runs the source exactly once and transposes its bytes. A
// source error passes through unchanged, and an 8-byte buffer for a 3 x 2 F32 tensor, which needs
// 24, makes the view's producer fail.
TEST(TransposedView, DefersWorkAndPassesErrorsOn) {
    int runs = 0;
    LazyTensor t;
    t.dtype = DtypeCode::F32;
    t.path = {"l", "weight"};
    t.shape = {3, 2};
    auto src = numbered(6, 4);
    t.producer = std::make_shared<const std::function<Result<TensorData>()>>([&]() -> Result<TensorData> {
        ++runs;
        return TensorData{std::make_shared<const std::vector<std::byte>>(src), {3, 2}, DtypeCode::F32};
    });
    const LazyTensor view = transposed_view(t);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(view.shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_NE(view.param_id, 0u);
    auto data = (*view.producer)();
    ASSERT_TRUE(data);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(data->shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(*data->bytes, reference_transpose(src, 3, 2, 4));

    t.producer = std::make_shared<const std::function<Result<TensorData>()>>(
        []() -> Result<TensorData> { return std::unexpected(VoxCpmError::other("boom")); });
    auto failed = (*transposed_view(t).producer)();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "boom");

    t.producer = std::make_shared<const std::function<Result<TensorData>()>>([]() -> Result<TensorData> {
        return TensorData{std::make_shared<const std::vector<std::byte>>(8), {3, 2}, DtypeCode::F32};
    });
    EXPECT_FALSE((*transposed_view(t).producer)());  // too short for its shape: no read past the buffer
}

// The innermost "Struct:" container decides the name, and "Vec" entries are skipped. Under
// LayerNorm and BatchNorm, weight becomes gamma and bias becomes beta. Under Linear,
// MiniCpmRmsNorm, a bare Vec or no container at all, the name is kept. The shape is never changed.
TEST(TorchLayoutAdapter, AdaptsByInnermostModuleType) {
    const TorchLayoutAdapter adapter;
    LazyTensor t;
    t.shape = {4, 2};
    t.path = {"m", "weight"};
    struct Case {
        std::vector<std::string> containers;
        std::string last;
    };
    const Case cases[] = {
        {{"Struct:Model", "Struct:Linear"}, "weight"},          // our Linear keeps [out, in]
        {{"Struct:LayerNorm", "Vec"}, "gamma"},                  // list wrappers are skipped
        {{"Struct:GroupNorm", "Struct:Linear"}, "weight"},
        {{"Struct:Linear", "Struct:BatchNorm"}, "gamma"},
        {{"Struct:MiniCpmRmsNorm"}, "weight"},
        {{"Vec"}, "weight"},
        {{}, "weight"},
    };
    for (const Case& c : cases) {
        t.container_types = c.containers;
        const LazyTensor out = adapter.adapt(t);
        EXPECT_EQ(out.path.back(), c.last);
        EXPECT_EQ(out.shape, t.shape);
    }
    t.path = {"n", "bias"};
    t.container_types = {"Struct:LayerNorm"};
    EXPECT_EQ(adapter.adapt(t).path.back(), "beta");

    // This is the reverse mapping: gamma to weight and beta to bias for those two norm types only.
    // Type names must match exactly, and an input already named "weight" has no alternative.
    EXPECT_EQ(adapter.alternative_param_name("gamma", "Struct:LayerNorm"), "weight");
    EXPECT_EQ(adapter.alternative_param_name("beta", "Struct:BatchNorm"), "bias");
    EXPECT_EQ(adapter.alternative_param_name("gamma", "Struct:MiniCpmRmsNorm"), std::nullopt);
    EXPECT_EQ(adapter.alternative_param_name("gamma", "Struct:LayerNormExtra"), std::nullopt);
    EXPECT_EQ(adapter.alternative_param_name("weight", "Struct:LayerNorm"), std::nullopt);
}

}  // namespace
}  // namespace tessalin

namespace tessalin {
namespace {

// The two tensors of 4 and 12 bytes share one counter with a total of 16. The first producer to
// run reports 0.25 or 0.75, depending on which tensor comes first, and the second brings it to
// 1.0. Adding one BOOL tensor makes the whole file fail as Unsupported rather than skipping that
// tensor.
TEST(LazyTensorsOfFile, SharesOneCounterAndRejectsTheFileOnAnUnsupportedType) {
    std::vector<float> seen;
    auto progress = std::make_shared<const std::function<void(float)>>([&](float p) { seen.push_back(p); });
    PreparedTensors file;
    file.emplace("a", PreparedTensor{{2}, DtypeCode::F16, std::vector<std::byte>(4)});
    file.emplace("b", PreparedTensor{{6}, DtypeCode::F16, std::vector<std::byte>(12)});
    auto lazy = lazy_tensors_of_file(file, progress, 0.0f, 1.0f);
    ASSERT_TRUE(lazy);
    ASSERT_EQ(lazy->size(), 2u);
    for (const LazyTensor& t : *lazy) ASSERT_TRUE((*t.producer)());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), 1.0f);  // 16 of 16 bytes
    EXPECT_TRUE(seen.front() == 0.25f || seen.front() == 0.75f);

    file.emplace("flags", PreparedTensor{{1}, DtypeCode::BOOL, {std::byte{1}}});
    auto rejected = lazy_tensors_of_file(std::move(file), progress, 0.0f, 1.0f);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), VoxCpmError::Kind::Unsupported);
}

}  // namespace
}  // namespace tessalin
