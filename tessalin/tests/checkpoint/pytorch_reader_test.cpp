/*
 * Runs read_pytorch_records over fixture archives and checks each tensor's name, dtype, shape and
 * bytes against expected.json. It also checks progress reports within a 0 to 0.88 range, the
 * removal of one checkpoint prefix per key, and the exact error kind and text for each broken
 * file. The parameterised suites name each case after its fixture file, cut at the first dot.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "weights/readers/pytorch_reader.hpp"

namespace tessalin {
namespace {

using checkpoint_test::expected_tensors;
using checkpoint_test::fixture;
using checkpoint_test::hex_of;

// Every read maps progress onto 0 to 0.88, so the reader's reports end at that range's mid, 0.88 /
// 4 = 0.22.
Result<std::vector<RawTensor>> read(const std::string& file, const ProgressFunction* progress = nullptr) {
    return read_pytorch_records(fixture(file), progress, ReadingProgress::of_range(0.0f, 0.88f));
}

class PytorchArchive : public testing::TestWithParam<const char*> {};

// Stored, deflated, zstd-compressed and ZIP64 copies of one torch.save archive, plus nested and
// prefixed state dicts: every tensor arrives contiguous, with the bytes torch itself holds.
TEST_P(PytorchArchive, YieldsEveryTensorWithTheSourceBytes) {
    const std::string file = GetParam();
    auto records = read(file);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    const auto& expected = expected_tensors().at(file);
    std::map<std::string, const RawTensor*> by_name;
    // Indexed by name, so the order in which the reader yields tensors does not matter.
    for (const RawTensor& r : *records) by_name[r.name] = &r;
    ASSERT_EQ(by_name.size(), expected.size());
    for (const auto& [key, want] : expected.items()) {
        // Expected keys go through the same prefix removal before lookup, so they match the names
        // the reader returns.
        const std::string name(strip_checkpoint_prefix(key));
        ASSERT_TRUE(by_name.contains(name)) << name;
        const RawTensor& got = *by_name.at(name);
        EXPECT_EQ(dtype_name(got.dtype), want.at("dtype").get<std::string>()) << name;
        EXPECT_EQ(got.shape, want.at("shape").get<std::vector<std::uint64_t>>()) << name;
        // Comparing the hex of the whole buffer checks both contiguity and byte order in one step.
        EXPECT_EQ(hex_of(got.data), want.at("hex").get<std::string>()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, PytorchArchive,
                         testing::Values("basic.pth", "deflate.pth", "zstd.pth", "zip64.pth", "nested.pth",
                                         "module.pth", "opaque.pth", "no_tensors.pth"),
                             [](const auto& info) {
        // "deflate.pth" becomes "deflate", because test names may not contain dots.
        std::string name = info.param;
        name = name.substr(0, name.find('.'));
        return name;
    });

TEST(PytorchReader, ReportsProgressOncePerTensorUpToTheMiddle) {
    std::vector<float> seen;
    ProgressFunction progress = [&](float p) { seen.push_back(p); };
    auto records = read("basic.pth", &progress);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_EQ(seen.size(), records->size());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    // The last report lands on the range's mid: 0.88 / 4 = 0.22.
    EXPECT_EQ(seen.back(), 0.22f);

    seen.clear();
    // An archive without tensors still reads fine and reports nothing.
    ASSERT_TRUE(read("no_tensors.pth", &progress).has_value());
    EXPECT_TRUE(seen.empty());
}

TEST(PytorchReader, RemovesAtMostOneLeadingPrefix) {
    auto records = read("prefixes.pth");
    ASSERT_TRUE(records.has_value()) << records.error().message();
    std::vector<std::string> names;
    for (const RawTensor& r : *records) names.push_back(r.name);
    // Only the first matching prefix goes, and matching is case-sensitive. "State_dict.z" stays
    // whole, a bare "state_dict" with no dot is kept, and two keys that reduce to "w" both
    // survive.
    EXPECT_EQ(names, (std::vector<std::string>{"module.x", "state_dict.y", "state_dict", "State_dict.z", "w", "w"}));
}

// at_open chooses whether the expected text carries the "read pytorch file" prefix with the
// fixture's full path, as open failures do, or stands alone, as materialisation errors do.
struct FailureCase {
    const char* file;
    VoxCpmError::Kind kind;
    std::string message;  // after "read pytorch file `<path>`: " for open failures
    bool at_open;
};

class PytorchFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PytorchFailure, GivesTheReaderText) {
    const FailureCase& c = GetParam();
    auto records = read(c.file);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().kind(), c.kind);
    const std::string expected =
        c.at_open ? "read pytorch file `" + fixture(c.file).string() + "`: " + c.message : c.message;
    EXPECT_EQ(records.error().message(), expected);
}

// Structural faults surface only when a tensor is materialised, and the text names both the tensor
// and its storage. A quantized element type is reported with the Unsupported kind instead of
// Other.
INSTANTIATE_TEST_SUITE_P(
    Failures, PytorchFailure,
    testing::Values(
        FailureCase{"legacy.pth", VoxCpmError::Kind::Other,
                    "legacy (non-zip) PyTorch checkpoint format is not supported; re-save it with torch.save's "
                    "default zip serialization",
                    true},
        FailureCase{"truncated.pth", VoxCpmError::Kind::Other, "not a zip archive: no end of central directory", true},
        FailureCase{"st_values.safetensors", VoxCpmError::Kind::Other,
                    "not a zip archive: no end of central directory", true},
        FailureCase{"missing_storage.pth", VoxCpmError::Kind::Other,
                    "materialize `f32` from pth: storage `0` is missing from the archive", false},
        FailureCase{"out_of_bounds.pth", VoxCpmError::Kind::Other,
                    "materialize `w` from pth: view reaches element 7 of storage `0`, which holds 6", false},
        FailureCase{"short_storage.pth", VoxCpmError::Kind::Other,
                    "materialize `w` from pth: storage `0` holds 24 bytes, fewer than its 8 elements need", false},
        FailureCase{"quantized.pth", VoxCpmError::Kind::Unsupported,
                    "Unsupported: element type QInt8 of `q` has no safetensors equivalent", false}),
    [](const auto& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        return name;
    });

TEST(PytorchReader, FileThatCannotBeOpenedNamesThePath) {
    auto records = read("no_such_file.pth");
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().kind(), VoxCpmError::Kind::Other);
    // Only the opening is compared, up to the system's error text.
    EXPECT_TRUE(records.error().message().starts_with("read pytorch file `" + fixture("no_such_file.pth").string() +
                                                      "`: No such file or directory"))
        << records.error().message();
}

TEST(CheckpointPrefix, ComparesExactlyAndRemovesOnlyTheFirstMatch) {
    // Each pair is a key and its expected name: "model_state_dict.module.a" loses only its outer
    // prefix, while "modules.a" and "Module.a" match no prefix exactly and stay whole.
    const std::pair<const char*, const char*> cases[] = {
        {"state_dict.a", "a"},
        {"model_state_dict.a", "a"},
        {"module.a", "a"},
        {"model_state_dict.module.a", "module.a"},
        {"module.state_dict.a", "state_dict.a"},
        {"state_dict", "state_dict"},
        {"Module.a", "Module.a"},
        {"modules.a", "modules.a"},
        {"", ""},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(strip_checkpoint_prefix(key), name) << key;
}

}  // namespace
}  // namespace tessalin
