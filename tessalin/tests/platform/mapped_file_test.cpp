// Mapping a file read-only: a regular file's bytes, and names that are no regular file refused
// at once (a pipe would otherwise hold the open until someone writes to it), and ranges of the
// view read back from the file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/mapped_file.hpp"
#include "platform/regular_file.hpp"

namespace tessalin::platform {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("sonarel-mapped-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(MappedFileTest, MapsARegularFileAndRefusesFoldersAndPipes) {
    const fs::path file = folder_ / "weights.bin";
    std::ofstream(file, std::ios::binary) << "tensor bytes";
    auto mapped = MappedFile::open(file);
    ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
    ASSERT_EQ(mapped->size(), 12u);
    EXPECT_EQ(std::memcmp(mapped->bytes().data(), "tensor bytes", 12), 0);

    auto folder = MappedFile::open(folder_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().os_error(), EISDIR);

#ifndef _WIN32
    const fs::path pipe = folder_ / "model.safetensors";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, folder_ / "link.safetensors");
    for (const fs::path& name : {pipe, folder_ / "link.safetensors"}) {
        auto refused = MappedFile::open(name);  // returns at once: no writer is ever coming
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().message(), not_a_regular_file().message()) << name;
    }
#endif
}


// Ranges of the view read from the file give the view's bytes; ranges outside it are refused.
TEST_F(MappedFileTest, ReadsRangesOfItsViewFromTheFile) {
    const fs::path path = folder_ / "data.bin";
    std::string text;
    for (int i = 0; i < 70000; ++i) text += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << text;
    auto file = MappedFile::open(path);
    ASSERT_TRUE(file);
    const std::span<const std::byte> all = file->bytes();
    ASSERT_EQ(all.size(), text.size());

    struct Case {
        std::size_t offset;
        std::size_t length;
    };
    for (const Case c : {Case{0, text.size()}, Case{1, 4095}, Case{65535, 4465}, Case{69999, 1}, Case{5, 0}}) {
        std::vector<std::byte> out(c.length, std::byte{0});
        ASSERT_TRUE(file->read_range(all.subspan(c.offset, c.length), out)) << c.offset;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin() + static_cast<std::ptrdiff_t>(c.offset))) << c.offset;
    }

    std::vector<std::byte> out(16);
    const std::vector<std::byte> elsewhere(16);
    EXPECT_FALSE(file->read_range(elsewhere, out));                 // not a part of the view
    EXPECT_FALSE(file->read_range(all.subspan(all.size() - 8), out));  // output of another length
    std::vector<std::byte> past(all.size() + 1);
    EXPECT_FALSE(file->read_range({all.data(), all.size() + 1}, past));  // runs past the end
    EXPECT_FALSE(file->read_at(all.size() - 8, out));                   // so does this
    ASSERT_TRUE(file->read_at(all.size() - 16, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.end() - 16));
}

#ifndef _WIN32
// A file that another program shortens after it was mapped (a file being replaced, a download
// still being written): touching the view's pages past its new end would kill the process with
// SIGBUS. Reads from the file are error values instead, and the bytes it still holds read as
// before. (Windows refuses to shorten a file while it is mapped.)
TEST_F(MappedFileTest, ReadsOfAFileThatShrankAreErrorsNotFaults) {
    const fs::path path = folder_ / "weights.safetensors";
    std::string text;
    for (int i = 0; i < 3 * 65536; ++i) text += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << text;
    auto file = MappedFile::open(path);
    ASSERT_TRUE(file);
    const std::span<const std::byte> all = file->bytes();

    fs::resize_file(path, 65536 + 100);  // to a third, while mapped
    ASSERT_EQ(file->size(), text.size()) << "the view keeps the length it was mapped with";

    std::vector<std::byte> out(4096);
    ASSERT_TRUE(file->read_range(all.subspan(61440, 4096), out));
    EXPECT_EQ(std::memcmp(out.data(), text.data() + 61440, out.size()), 0);

    std::vector<std::byte> across(8192);
    auto short_read = file->read_at(65536, across);  // 100 bytes are there, the rest is not
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), IoError::Kind::UnexpectedEof);
    EXPECT_EQ(short_read.error().message(),
              "the file shrank while it was read: it ends before byte 65636 of the 196608 it held when it was opened");

    auto gone = file->read_range(all.subspan(131072, 4096), out);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), IoError::Kind::UnexpectedEof);
    EXPECT_EQ(gone.error().message(),
              "the file shrank while it was read: it ends before byte 131072 of the 196608 it held when it was opened");

    fs::resize_file(path, 0);  // emptied: even the first byte is gone
    auto first = file->read_at(0, std::span<std::byte>(out).first(8));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), IoError::Kind::UnexpectedEof);
}
#endif

}  // namespace
}  // namespace tessalin::platform
