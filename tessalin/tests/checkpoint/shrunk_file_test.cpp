// Checkpoint files that another program shortens after the reader opened them (a file being
// replaced, a download still being written). Nothing is read through the memory map, whose pages
// past the new end would fault (SIGBUS): the header, the zip directory, the pickle and the tensor
// bytes are read from the file at their offsets, and what is no longer there is an I/O error.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "platform/mapped_file.hpp"
#include "weights/deferred_bytes.hpp"
#include "weights/readers/pytorch_reader.hpp"
#include "weights/readers/safetensors_reader.hpp"
#include "weights/readers/torch_checkpoint.hpp"
#include "weights/readers/zip_archive.hpp"

namespace tessalin {
namespace {

namespace fs = std::filesystem;
using checkpoint_test::fixture;

class ShrunkFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("sonarel-shrunk-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A copy of a fixture that the test may shorten.
    fs::path copy_of(const std::string& name) {
        const fs::path copy = folder_ / name;
        fs::copy_file(fixture(name), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    static void expect_shrunk(const VoxCpmError& error) {
        EXPECT_EQ(error.kind(), VoxCpmError::Kind::Io) << error.message();
        ASSERT_NE(error.io_error(), nullptr);
        EXPECT_EQ(error.io_error()->kind(), IoError::Kind::UnexpectedEof) << error.message();
        EXPECT_TRUE(error.message().starts_with("I/O error: the file shrank while it was read: it ends before byte "))
            << error.message();
    }

    fs::path folder_;
};

#ifndef _WIN32  // Windows refuses to shorten a file while it is mapped

// The header is read from the file: shortened within it, the file gives an I/O error, not the
// header check that a file of that length would fail (the length it was mapped with counts).
TEST_F(ShrunkFile, ASafetensorsHeaderThatShrankIsAnIoError) {
    const fs::path path = copy_of("st_values.safetensors");
    const auto length = fs::file_size(path);
    for (const std::uintmax_t kept : {std::uintmax_t{0}, std::uintmax_t{4}, std::uintmax_t{20}}) {
        fs::copy_file(fixture("st_values.safetensors"), path, fs::copy_options::overwrite_existing);
        auto file = platform::MappedFile::open(path);
        ASSERT_TRUE(file) << file.error().message();
        fs::resize_file(path, kept);
        auto index = read_safetensors_index(*file);
        ASSERT_FALSE(index) << kept;
        expect_shrunk(index.error());
        EXPECT_EQ(file->size(), length);
    }
}

// Records map the file; their bytes are read when they are copied out, one piece or in chunks
// over the worker pool: the bytes still there are read, those gone are an I/O error.
TEST_F(ShrunkFile, SafetensorsRecordsOfAFileThatShrankFailWhereTheirBytesAreGone) {
    const fs::path path = copy_of("st_values.safetensors");
    auto records = map_safetensors_records(path, nullptr, ReadingProgress::of_range(0.0f, 1.0f));
    ASSERT_TRUE(records) << records.error().message();
    auto file = platform::MappedFile::open(path);
    ASSERT_TRUE(file);
    auto index = read_safetensors_index(*file);
    ASSERT_TRUE(index) << index.error().message();
    // Cut the file where the data of its last tensor ("late") begin; "early" lies before it.
    const auto entry = [&](const char* name) {
        return *std::find_if(index->entries.begin(), index->entries.end(),
                             [&](const SafetensorsEntry& e) { return e.name == name; });
    };
    ASSERT_LE(entry("early").end, entry("late").begin);
    fs::resize_file(path, index->data_start + entry("late").begin);
    const auto record = [&](const char* name) -> const RawTensor& {
        return *std::find_if(records->begin(), records->end(), [&](const RawTensor& r) { return r.name == name; });
    };

    auto kept = record("early").mapped.gather();
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->size(), 12u);
    auto gone = record("late").mapped.gather();
    ASSERT_FALSE(gone);
    expect_shrunk(gone.error());
    std::vector<std::byte> out(record("late").byte_length());
    auto chunked = copy_in_chunks(record("late").mapped, 0, out);
    ASSERT_FALSE(chunked);
    expect_shrunk(chunked.error());
}

// The copying reader, with the file emptied by its first progress report (the header has been
// read by then, the tensors not): an I/O error, and no records.
TEST_F(ShrunkFile, ReadingSafetensorsRecordsOfAFileEmptiedMeanwhileIsAnIoError) {
    const fs::path path = copy_of("st_values.safetensors");
    int calls = 0;
    ProgressFunction progress = [&](float) {
        if (calls++ == 0) fs::resize_file(path, 0);
    };
    auto records = read_safetensors_records(path, &progress, ReadingProgress::of_range(0.0f, 1.0f));
    ASSERT_FALSE(records);
    expect_shrunk(records.error());
    EXPECT_GT(calls, 0);
}

// A zip directory read from a file that lost its end: an I/O error the reader can tell from a
// damaged archive.
TEST_F(ShrunkFile, AZipDirectoryOfAFileThatShrankIsAnIoError) {
    const fs::path path = copy_of("basic.pth");
    auto file = platform::MappedFile::open(path);
    ASSERT_TRUE(file);
    fs::resize_file(path, fs::file_size(path) / 2);
    auto archive = ZipArchive::open(file->size(), [&](std::uint64_t offset, std::span<std::byte> out) {
        return file->read_at(offset, out);
    });
    ASSERT_FALSE(archive);
    ASSERT_NE(archive.error().io_error(), nullptr) << archive.error().text();
    EXPECT_EQ(archive.error().io_error()->kind(), IoError::Kind::UnexpectedEof);
}

// Tensors of a checkpoint whose file was emptied after it was opened (its directory and pickle
// read): every stored, deflated or zstd storage is an I/O error.
TEST_F(ShrunkFile, PytorchTensorsOfAFileThatShrankAreIoErrors) {
    for (const char* name : {"basic.pth", "deflate.pth", "zstd.pth", "zip64.pth"}) {
        SCOPED_TRACE(name);
        const fs::path path = copy_of(name);
        auto checkpoint = TorchCheckpoint::open(path);
        ASSERT_TRUE(checkpoint) << checkpoint.error().text();
        ASSERT_FALSE(checkpoint->entries().empty());
        fs::resize_file(path, 0);
        auto tensor = checkpoint->materialize(checkpoint->entries().front().second);
        ASSERT_FALSE(tensor);
        ASSERT_NE(tensor.error().io_error(), nullptr) << tensor.error().text();
        EXPECT_EQ(tensor.error().io_error()->kind(), IoError::Kind::UnexpectedEof);

        // Through the records reader, emptied after its first tensor: Io, not the reader's text.
        fs::copy_file(fixture(name), path, fs::copy_options::overwrite_existing);
        int calls = 0;
        ProgressFunction progress = [&](float) {
            if (calls++ == 0) fs::resize_file(path, 0);
        };
        auto records = read_pytorch_records(path, &progress, ReadingProgress::of_range(0.0f, 1.0f));
        ASSERT_FALSE(records);
        expect_shrunk(records.error());
        EXPECT_EQ(calls, 1);
    }
}

#endif

}  // namespace
}  // namespace tessalin
