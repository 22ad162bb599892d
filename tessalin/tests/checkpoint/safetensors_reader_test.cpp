/*
 * Tests read_safetensors_records against a table of malformed files, each of which must fail with
 * the text of its first failed check and report no progress. It then checks a well-formed file's
 * tensors, dtypes and progress values, the smallest valid file, and paths that cannot be read. The
 * last test checks how ReadingProgress::of_range places the mid and top of a range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "fixture_files.hpp"
#include "weights/readers/safetensors_reader.hpp"

namespace tessalin {
namespace {

using checkpoint_test::fixture;

// A fixture file and the error text expected after the "Safetensors error: " prefix.
struct HeaderCase {
    const char* file;
    const char* message;
};

class SafetensorsHeaderCheck : public testing::TestWithParam<HeaderCase> {};

TEST_P(SafetensorsHeaderCheck, FailsWithTheTextOfTheFirstFailedCheck) {
    const HeaderCase& c = GetParam();
    int calls = 0;
    ProgressFunction progress = [&](float) { ++calls; };
    auto records = read_safetensors_records(fixture(c.file), &progress, ReadingProgress::of_range(0.0f, 0.88f));
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().kind(), VoxCpmError::Kind::Safetensors);
    // Header texts that the JSON reader rejects also say where it stopped.
    const std::string expected = std::string("Safetensors error: ") + c.message;
    const std::string message = records.error().message();
    EXPECT_TRUE(message == expected || message.starts_with(expected + " at line 1 column ")) << message;
    // Validation fails before any tensor is copied, so the progress callback never runs.
    EXPECT_EQ(calls, 0);
}

// Exactly 100000000 header bytes pass the size limit but fail the fit check, because the 8-byte
// length field plus the header must fit the file; likewise 8 + 3 = 11 overflows a 10-byte file.
// The last two cases show that the tensors must cover the data section exactly, neither fewer nor
// more bytes.
INSTANTIATE_TEST_SUITE_P(
    EachCheck, SafetensorsHeaderCheck,
    testing::Values(
        HeaderCase{"st_empty.safetensors", "header too small"},
        HeaderCase{"st_seven.safetensors", "header too small"},
        HeaderCase{"st_too_large.safetensors", "header too large: 100000001 bytes, the limit is 100000000"},
        HeaderCase{"st_at_limit.safetensors",
                   "invalid header length: 100000000 header bytes do not fit a file of 10 bytes"},
        HeaderCase{"st_past_end.safetensors", "invalid header length: 3 header bytes do not fit a file of 10 bytes"},
        HeaderCase{"st_bad_utf8.safetensors", "invalid header: not valid UTF-8"},
        HeaderCase{"st_trailing.safetensors", "invalid header deserialization: trailing characters"},
        HeaderCase{"st_not_object.safetensors",
                   "invalid header deserialization: invalid type: sequence, expected a safetensors header"},
        HeaderCase{"st_bad_dtype.safetensors",
                   "invalid header deserialization: unknown variant `F33`, expected one of `BOOL`, `U8`, `I8`, "
                   "`F8_E5M2`, `F8_E4M3`, `I16`, `U16`, `F16`, `BF16`, `I32`, `U32`, `F32`, `F64`, `I64`, `U64`"},
        HeaderCase{"st_missing_field.safetensors",
                   "invalid header deserialization: missing field `data_offsets`"},
        HeaderCase{"st_duplicate_field.safetensors",
                   "invalid header deserialization: duplicate field `dtype`"},
        HeaderCase{"st_duplicate_name.safetensors",
                   "invalid header deserialization: duplicate tensor name `a`"},
        HeaderCase{"st_three_offsets.safetensors",
                   "invalid header deserialization: invalid length 3, expected an array of 2 data offsets"},
        HeaderCase{"st_gap.safetensors", "invalid offset for tensor `b`"},
        HeaderCase{"st_overlap.safetensors", "invalid offset for tensor `b`"},
        HeaderCase{"st_reversed.safetensors", "invalid offset for tensor `a`"},
        HeaderCase{"st_count_overflow.safetensors", "size overflow in the element count of tensor `a`"},
        HeaderCase{"st_bytes_overflow.safetensors", "size overflow in the byte size of tensor `a`"},
        HeaderCase{"st_wrong_size.safetensors", "invalid tensor information for `a`: 4 bytes for 2 elements of F32"},
        HeaderCase{"st_leftover.safetensors", "incomplete data section: the tensors cover 4 of its 6 bytes"},
        HeaderCase{"st_short_data.safetensors", "incomplete data section: the tensors cover 8 of its 4 bytes"}),
    [](const testing::TestParamInfo<HeaderCase>& info) {
        // "st_gap.safetensors" becomes "gap": skip the three-letter "st_" and stop at the first
        // dot.
        std::string name = info.param.file;
        name = name.substr(3, name.find('.') - 3);
        return name;
    });

TEST(SafetensorsReader, CopiesEveryTensorInHeaderOrderWithProgressByBytes) {
    std::vector<float> seen;
    ProgressFunction progress = [&](float p) { seen.push_back(p); };
    const auto range = ReadingProgress::of_range(0.0f, 0.88f);
    auto records = read_safetensors_records(fixture("st_values.safetensors"), &progress, range);
    ASSERT_TRUE(records.has_value()) << records.error().message();

    std::vector<std::string> names;
    for (const RawTensor& r : *records) names.push_back(r.name);
    // The names come back in this fixed order, so the index positions below refer to these
    // tensors.
    EXPECT_EQ(names, (std::vector<std::string>{"late", "early", "empty_a", "empty_b", "flags", "e5m2", "e4m3"}));

    const RawTensor& late = (*records)[0];
    // An empty shape is a scalar holding one element, so one F32 takes 4 bytes.
    EXPECT_TRUE(late.shape.empty());
    EXPECT_EQ(late.dtype, DtypeCode::F32);
    ASSERT_EQ(late.data.size(), 4u);
    float scalar = 0;
    std::memcpy(&scalar, late.data.data(), 4);
    EXPECT_EQ(scalar, 7.0f);

    const RawTensor& early = (*records)[1];
    EXPECT_EQ(early.shape, (std::vector<std::uint64_t>{3}));
    std::vector<float> three(3);
    // Shape {3} of F32 needs 3 × 4 = 12 bytes.
    ASSERT_EQ(early.data.size(), 12u);
    std::memcpy(three.data(), early.data.data(), 12);
    EXPECT_EQ(three, (std::vector<float>{1.5f, -2.0f, 0.25f}));

    // Shape {0, 4} has 0 × 4 = 0 elements, so no bytes are copied, yet the tensor is still
    // returned.
    EXPECT_TRUE((*records)[2].data.empty());
    EXPECT_EQ((*records)[2].shape, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ((*records)[4].dtype, DtypeCode::BOOL);
    EXPECT_EQ((*records)[5].dtype, DtypeCode::F8_E5M2);
    EXPECT_EQ((*records)[6].dtype, DtypeCode::F8_E4M3);

    // One report per tensor, empty ones included; the total counts the header too, so the last
    // report stays below the middle of the range.
    ASSERT_EQ(seen.size(), records->size());
    // Equal neighbours are allowed, because empty tensors add no bytes to the running total.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    const auto file_length = static_cast<float>(std::filesystem::file_size(fixture("st_values.safetensors")));
    // EXPECT_FLOAT_EQ allows the few units of rounding in that float product.
    EXPECT_FLOAT_EQ(seen.back(), range.span * (20.0f / file_length));
    EXPECT_LT(seen.back(), range.mid);
}

TEST(SafetensorsReader, SmallestFileHasNoTensorsAndNoProgress) {
    int calls = 0;
    ProgressFunction progress = [&](float) { ++calls; };
    auto records = read_safetensors_records(fixture("st_smallest.safetensors"), &progress,
                                            ReadingProgress::of_range(0.0f, 1.0f));
    ASSERT_TRUE(records.has_value()) << records.error().message();
    // Ten bytes hold no tensors, so there is nothing to copy and nothing to report.
    EXPECT_TRUE(records->empty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(std::filesystem::file_size(fixture("st_smallest.safetensors")), 10u);
}

TEST(SafetensorsReader, FileThatCannotBeOpenedIsAnIoError) {
    // fixture("") names the fixture directory itself, which cannot be read as a file either.
    for (const auto& path : {fixture("no_such_file.safetensors"), fixture("")}) {
        auto records = read_safetensors_records(path, nullptr, ReadingProgress::of_range(0.0f, 1.0f));
        ASSERT_FALSE(records.has_value());
        EXPECT_EQ(records.error().kind(), VoxCpmError::Kind::Io) << records.error().message();
    }
}

TEST(ReadingProgress, QuartersTheRangeInSinglePrecision) {
    const auto main = ReadingProgress::of_range(0.0f, 0.88f);
    // The mid lies a quarter of the way up: 0 + 0.88 / 4 = 0.22.
    EXPECT_EQ(main.mid, 0.22f);
    EXPECT_EQ(main.top, 0.88f);
    const auto vae = ReadingProgress::of_range(0.88f, 1.0f);
    EXPECT_EQ(vae.base, 0.88f);
    // 0.88 + 0.12 / 4 = 0.91, which float arithmetic reaches only approximately, hence
    // EXPECT_FLOAT_EQ.
    EXPECT_FLOAT_EQ(vae.mid, 0.91f);
    EXPECT_EQ(vae.top, 1.0f);
}

}  // namespace
}  // namespace tessalin
