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
}

}  // namespace
}  // namespace tessalin::platform
