/*
 * Tests DeviceWeights, which keeps device copies of a torch module's tensors. upload_tree reserves
 * and fills a module's parameters and buffers in one call, while reserve, Uploader and
 * upload_host_tensor do the same steps for a single parameter. Each tensor is held as a
 * WeightMatrix made of row parts that fit the device's binding range. The tests read every part
 * back and compare its bytes with host conversions to f16 or f32, using values chosen so that any
 * rounding difference shows. Refusals are checked for rows too wide to bind, mismatched shapes and
 * unreserved parameters.
 */
#include "vulkan/voxcpm2/device_weights.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "vulkan/support/buffers.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "weights/float16.hpp"

namespace tessalin::vulkan {
namespace {

// Values that round in every way to f16: ties to even both ways, subnormals, past the largest half.
torch::Tensor awkward_values(std::int64_t rows, std::int64_t cols) {
    // f16 steps by 2^-10 near 1 and by 2^-9 near 2, so the first three values lie exactly halfway
    // between two halves. Round-to-nearest-even sends 1+2^-11 and -2-2^-10 down in magnitude and
    // 1+3·2^-11 up. 2^-20 is subnormal in f16, and -2^-25 is half the smallest subnormal, so it
    // rounds to -0. 65519 rounds to 65504, the largest half, while 65520 is the halfway point and
    // rounds to infinity.
    const float specials[] = {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.0f - 0x1p-10f, 0x1p-20f, -0x1p-25f,
                              65519.0f,        65520.0f,            0.0f,             -0.0f,    1e-3f};
    torch::Tensor values = torch::randn({rows, cols}, torch::TensorOptions().dtype(torch::kFloat));
    float* data = values.data_ptr<float>();
    // Every third element from index 0 is replaced by the next special in turn, with random values
    // left in between.
    for (std::int64_t i = 0; i < values.numel(); i += 3) data[i] = specials[(i / 3) % std::size(specials)];
    return values;
}

// Holds two parameters and one registered buffer, table; the test expects table to stay f32
// whatever type the parameters use.
struct Tree : torch::nn::Module {
    Tree() {
        weight = register_parameter("weight", awkward_values(37, 5), false);
        bias = register_parameter("bias", awkward_values(1, 7).reshape({7}), false);
        table = register_buffer("table", awkward_values(3, 4));
    }
    torch::Tensor weight, bias, table;
};

// The bytes of every part of `param`, in row order.
std::vector<std::byte> device_bytes(CommandStream& stream, const DeviceWeights& weights, const torch::Tensor& param) {
    // A part's view can be larger than its rows, so only rows × cols × element bytes are kept and
    // the rest must read as zero.
    const WeightMatrix& matrix = weights.matrix(param);
    std::vector<std::byte> bytes;
    for (const WeightPart& part : matrix.parts) {
        const std::uint64_t size = std::uint64_t{part.rows} * matrix.cols * element_bytes(matrix.type);
        const auto got = testing::read_values<std::byte>(stream, part.view, part.view.size);
        bytes.insert(bytes.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size));
        for (std::size_t i = size; i < got.size(); ++i) EXPECT_EQ(got[i], std::byte{0}) << "the rounding is zeroed";
    }
    return bytes;
}

std::vector<std::byte> host_f16(const torch::Tensor& values) {
    const torch::Tensor flat = values.to(torch::kFloat).contiguous().reshape({-1});
    // Two bytes per value, in host byte order, taken from a flat f32 copy in row order.
    std::vector<std::byte> bytes(flat.numel() * 2);
    for (std::int64_t i = 0; i < flat.numel(); ++i) {
        const std::uint16_t bits = f32_to_f16_bits(flat.data_ptr<float>()[i]);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
    }
    return bytes;
}

std::vector<std::byte> host_f32(const torch::Tensor& values) {
    // The raw bytes of a contiguous f32 copy, four per value, in host byte order.
    const torch::Tensor flat = values.to(torch::kFloat).contiguous();
    const auto* data = static_cast<const std::byte*>(flat.data_ptr());
    return {data, data + flat.numel() * 4};
}

TEST(DeviceWeights, ATreeGoesUpInEitherTypeRotaryTablesInF32) {
    // Sampled before the scope so the final check shows that the device, the stream and both
    // uploads give back all the memory they took.
    const std::uint64_t before = device_memory_in_use();
    {
        auto device = testing::make_test_device({});
        ASSERT_NE(device, nullptr);
        auto stream = testing::make_stream(device);
        Tree tree;
        for (ElementType type : {ElementType::F16, ElementType::F32}) {
            auto weights = upload_tree(*device, *stream, tree, type);
            ASSERT_TRUE(weights.has_value()) << weights.error().message();
            const auto expected = [&](const torch::Tensor& t) { return type == ElementType::F16 ? host_f16(t) : host_f32(t); };
            EXPECT_EQ(device_bytes(*stream, *weights, tree.weight), expected(tree.weight));
            EXPECT_EQ(device_bytes(*stream, *weights, tree.bias), expected(tree.bias));
            EXPECT_EQ(device_bytes(*stream, *weights, tree.table), host_f32(tree.table));
            EXPECT_EQ(weights->matrix(tree.table).type, ElementType::F32);

            const WeightMatrix& matrix = weights->matrix(tree.weight);
            EXPECT_EQ(matrix.rows, 37u);
            EXPECT_EQ(matrix.cols, 5u);
            EXPECT_EQ(matrix.type, type);
            ASSERT_EQ(matrix.parts.size(), 1u);
            const WeightVector bias = weights->vector(tree.bias);
            EXPECT_EQ(bias.size, 7u);
            // For F16 this is (185 + 7) × 2 + 48 = 432 bytes, and for F32 (185 + 7) × 4 + 48 =
            // 816. The 12 table values take 4 bytes each in both.
            EXPECT_EQ(weights->bytes(), (37u * 5 + 7) * element_bytes(type) + 12u * 4);
        }
    }
    EXPECT_EQ(device_memory_in_use(), before);
}

TEST(DeviceWeights, HostValuesOfAnyFloatTypeAreConverted) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    // param is the key the copy is reserved and uploaded under; the values come from a separate
    // tensor.
    const torch::Tensor param = torch::empty({6, 9});
    const torch::Tensor values = awkward_values(6, 9);
    for (auto dtype : {torch::kFloat, torch::kBFloat16, torch::kHalf, torch::kDouble}) {
        for (ElementType type : {ElementType::F16, ElementType::F32}) {
            DeviceWeights weights;
            ASSERT_TRUE(weights.reserve(*device, param, type).has_value());
            auto uploader = Uploader::create(*stream, 64);
            ASSERT_TRUE(uploader.has_value());
            // Converting to bf16, f16 or double first rounds the values, so the expectation is
            // built from the converted tensor and not from values.
            const torch::Tensor typed = values.to(dtype);
            ASSERT_TRUE(upload_host_tensor(*uploader, weights, param, typed).has_value());
            ASSERT_TRUE(uploader->finish().has_value());
            const torch::Tensor exact = typed.to(torch::kFloat);  // what the host tensor holds
            EXPECT_EQ(device_bytes(*stream, weights, param), type == ElementType::F16 ? host_f16(exact) : host_f32(exact))
                << dtype << " as " << (type == ElementType::F16 ? "f16" : "f32");
        }
    }
}

TEST(DeviceWeights, RowsAreSplitAtTheBindingRange) {
    auto device = testing::make_test_device({.binding_range_cap = 1024});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    // In f16 each row is 7 × 2 = 14 bytes, so a part of at most 1024 bytes holds at most 73 rows
    // and 300 rows need at least 5 parts.
    const torch::Tensor param = torch::empty({300, 7});
    const torch::Tensor values = awkward_values(300, 7);
    DeviceWeights weights;
    ASSERT_TRUE(weights.reserve(*device, param, ElementType::F16).has_value());
    const auto parts = weights.parts(param);
    ASSERT_GT(parts.size(), 2u);
    std::uint32_t next_row = 0;
    for (const WeightPart& part : parts) {
        // Parts must follow one another with no gap or overlap, start at aligned offsets and stay
        // within the binding range.
        EXPECT_EQ(part.first_row, next_row);
        EXPECT_GT(part.rows, 0u);
        EXPECT_LE(part.view.size, 1024u);
        EXPECT_EQ(part.view.offset % device->limits().min_storage_buffer_offset_alignment, 0u);
        next_row += part.rows;
    }
    EXPECT_EQ(next_row, 300u);
    auto uploader = Uploader::create(*stream, 256);
    ASSERT_TRUE(uploader.has_value());
    ASSERT_TRUE(upload_host_tensor(*uploader, weights, param, values).has_value());
    ASSERT_TRUE(uploader->finish().has_value());
    EXPECT_EQ(device_bytes(*stream, weights, param), host_f16(values));
}

TEST(DeviceWeights, Refusals) {
    auto device = testing::make_test_device({.binding_range_cap = 1024});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    struct Wide : torch::nn::Module {
        // In f16 the rows are 2 × 600 = 1200 bytes, larger than the 1024-byte range, so
        // upload_tree refuses the tree as Unsupported.
        Wide() { rows = register_parameter("rows", torch::zeros({2, 600}), false); }
        torch::Tensor rows;
    } wide;
    auto uploaded = upload_tree(*device, *stream, wide, ElementType::F16);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().kind(), VoxCpmError::Kind::Unsupported);
    EXPECT_EQ(uploaded.error().text(),
              "rows: a parameter's rows of 1200 bytes do not fit the Vulkan device's binding range of 1024 bytes");

    DeviceWeights weights;
    const torch::Tensor param = torch::empty({4, 4});
    ASSERT_TRUE(weights.reserve(*device, param, ElementType::F32).has_value());
    auto uploader = Uploader::create(*stream, 64);
    ASSERT_TRUE(uploader.has_value());
    // The host tensor has 5 columns where the reservation has 4.
    auto mismatched = upload_host_tensor(*uploader, weights, param, torch::zeros({4, 5}));
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().kind(), VoxCpmError::Kind::ShapeMismatch);
    // A fresh tensor with the same shape is still refused: a reservation belongs to the tensor it
    // was made for, not to its shape.
    auto unreserved = upload_host_tensor(*uploader, weights, torch::empty({4, 4}), torch::zeros({4, 4}));
    ASSERT_FALSE(unreserved.has_value());
    EXPECT_EQ(unreserved.error().text(), "no device copy was reserved for this parameter");
}

}  // namespace
}  // namespace tessalin::vulkan
